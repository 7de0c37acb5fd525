#include "cli/decimal.h"

#include <charconv>
#include <system_error>

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // from_chars reads a minus sign itself, but no plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}
