#include "cli/printable.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace {

void append_byte_escape(std::string& out, unsigned char byte) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02X", byte);
  out += escape;
}

// Characters that are valid and visible in themselves but would end the line or reorder
// what follows on a terminal.
bool breaks_the_line(UChar32 c) {
  return c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      // Not UTF-8 (the bytes of one ill-formed sequence), or a control character.
      for (int32_t j = start; j < i; ++j) append_byte_escape(out, bytes[j]);
    } else if (breaks_the_line(c)) {
      char escape[12];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}
