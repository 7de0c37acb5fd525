/*
 * Guards the standard streams, then passes the operands to the mask or emoji command; anything
 * else ends with the usage message.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "cli/decimal.h"
#include "cli/fail.h"
#include "cli/files.h"
#include "cli/messages.h"
#include "emoji/emoji.h"
#include "masks/masks.h"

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
    masks(a[2], a[3], n >= 5 ? a[4] : std::string("accurate"));
    return 0;
  }
  if (a[1] == "emoji" && n >= 5) {
    // "64px" does not parse and gives 160, while "-5" parses and is passed on.
    emoji(a[2], parse_decimal(a[3]).value_or(kDefaultPx), a[4]);
    return 0;
  }
  fail(message::kUsage);
}
