#include "masks/png_names.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uclean.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "cli/fail.h"
#include "cli/messages.h"

namespace {

// ICU does not survive every allocation that fails (the default locale it makes on first
// use crashes or hangs without its memory), so its memory comes from here, where a failure
// ends the run with the message of memory that runs out on the main thread, before ICU
// can go on without it, and without the steps of an exit, which may wait on a lock ICU
// holds. Nothing is written yet when the names are chosen.
void* icu_allocate(const void* /*context*/, std::size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr) fail_inside_library(message::kVisionOutOfMemory);
  return memory;
}
void* icu_reallocate(const void* /*context*/, void* memory, std::size_t size) {
  void* moved = std::realloc(memory, size);
  if (moved == nullptr) fail_inside_library(message::kVisionOutOfMemory);
  return moved;
}
void icu_free(const void* /*context*/, void* memory) { std::free(memory); }

void use_memory_that_ends_the_run() {
  static const bool set = [] {
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, icu_allocate, icu_reallocate, icu_free, &status);
    return U_SUCCESS(status);
  }();
  (void)set;
}

// ICU tells of memory it could not have in a status, or by a string it leaves bogus: either
// would pass a name over, so it is thrown as the C++ library throws it.
void check(UErrorCode status) {
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
}
const icu::UnicodeString& checked(const icu::UnicodeString& text) {
  if (text.isBogus()) throw std::bad_alloc();
  return text;
}

// Locale-free lower-case mapping, then the suffix as whole grapheme clusters: a
// combining mark after the g, or a prepended mark fused with the dot, disqualifies it.
// The root locale is made here rather than taken from ICU's cache (Locale::getRoot),
// whose making does not survive an allocation that fails.
bool ends_in_png(const icu::UnicodeString& name, const icu::Locale& root,
                 const icu::UnicodeString& suffix, icu::BreakIterator& graphemes) {
  icu::UnicodeString lower(name);
  checked(lower.toLower(root));
  if (!lower.endsWith(suffix)) return false;
  graphemes.setText(lower);
  return graphemes.isBoundary(lower.length() - suffix.length());
}

struct Candidate {
  icu::UnicodeString key;  // NFC form
  // Points into the caller's listing, which must outlive the candidates.
  const std::string* name;
};

}  // namespace

std::vector<std::string> select_png_names(const std::vector<std::string>& listing) {
  use_memory_that_ends_the_run();
  const icu::Locale root("");
  if (root.isBogus()) throw std::bad_alloc();
  const icu::UnicodeString suffix = checked(icu::UnicodeString::fromUTF8(".png"));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(root, status));
  check(status);
  if (!graphemes) throw std::bad_alloc();
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  check(status);

  std::vector<Candidate> selected;
  for (const std::string& name : listing) {
    const icu::UnicodeString text = checked(icu::UnicodeString::fromUTF8(name));
    if (!ends_in_png(text, root, suffix, *graphemes)) continue;
    icu::UnicodeString key = nfc->normalize(text, status);
    check(status);
    checked(key);
    selected.push_back({std::move(key), &name});
  }
  std::stable_sort(selected.begin(), selected.end(), [](const Candidate& l, const Candidate& r) {
    return l.key.compareCodePointOrder(r.key) < 0;
  });

  std::vector<std::string> names;
  names.reserve(selected.size());
  for (const Candidate& candidate : selected) names.push_back(*candidate.name);
  return names;
}
