/*
 * Filters a listing down to its PNG names and sorts them by a key computed once for each.
 * Lower-casing serves only the suffix test and normalizing only the key, so neither alters the
 * strings returned. One break iterator serves the whole call, pointed at each new text in turn.
 */
#include "masks/png_names.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace {

const icu::UnicodeString kSuffix = icu::UnicodeString::fromUTF8(".png");

// Locale-free lower-case mapping, then the suffix as whole grapheme clusters: a
// combining mark after the g, or a prepended mark fused with the dot, disqualifies it.
bool ends_in_png(const icu::UnicodeString& name, icu::BreakIterator& graphemes) {
  icu::UnicodeString lower(name);
  lower.toLower(icu::Locale::getRoot());
  if (!lower.endsWith(kSuffix)) return false;
  graphemes.setText(lower);
  // The match above ensures at least four units, so the offset is never negative: 5 - 4 = 1 for
  // "a.png".
  return graphemes.isBoundary(lower.length() - kSuffix.length());
}

struct Candidate {
  icu::UnicodeString key;  // NFC form
  // Points into the caller's listing, which must outlive the candidates.
  const std::string* name;
};

}  // namespace

std::vector<std::string> select_png_names(const std::vector<std::string>& listing) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !graphemes || nfc == nullptr) return {};

  std::vector<Candidate> selected;
  for (const std::string& name : listing) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    if (!ends_in_png(text, *graphemes)) continue;
    // Fresh for each name: ICU calls do nothing when handed a failed status, so one failure would
    // spoil every later key.
    UErrorCode normalize_status = U_ZERO_ERROR;
    icu::UnicodeString key = nfc->normalize(text, normalize_status);
    if (U_FAILURE(normalize_status)) key = text;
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
