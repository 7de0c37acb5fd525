#include <cstdint>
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

}  // namespace

int main(int argc, char** argv) {
  guard_standard_streams();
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
