#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cli/command_module.h"
#include "cli/decimal.h"
#include "cli/fail.h"
#include "cli/files.h"
#include "cli/messages.h"

namespace {

constexpr std::int64_t kDefaultPx = 160;

// The argument vector, read once at start and left unchanged.
std::vector<std::string> a;

int run(int argc, char** argv) {
  a.assign(argv, argv + argc);
  const std::size_t n = a.size();
  if (n < 2) fail(message::kUsage);
  if (a[1] == "mask" && n >= 4) {
    auto* const mask = reinterpret_cast<MaskCommand*>(command_entry(kMaskModule, kMaskEntry));
    mask(a[2], a[3], n >= 5 ? a[4] : std::string("accurate"));
    return 0;
  }
  if (a[1] == "emoji" && n >= 5) {
    const std::int64_t px = parse_decimal(a[3]).value_or(kDefaultPx);
    auto* const emoji = reinterpret_cast<EmojiCommand*>(command_entry(kEmojiModule, kEmojiEntry));
    emoji(a[2], px, a[4]);
    return 0;
  }
  fail(message::kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  guard_standard_streams();
  // The commands end a run short of memory with their own message; this is for what is
  // left, the operands' copies, with the message of the command they are for.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    fail(argc > 1 && std::strcmp(argv[1], "emoji") == 0 ? message::kBitmap
                                                        : message::kVisionOutOfMemory);
  }
}
