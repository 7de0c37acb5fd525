#include "cli/decimal.h"

#include <limits>

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Built up negatively after a minus sign so that the lowest value is reachable.
    if (negative) {
      if (value < kMin / 10) return std::nullopt;
      value *= 10;
      if (value < kMin + digit) return std::nullopt;
      value -= digit;
    } else {
      if (value > kMax / 10) return std::nullopt;
      value *= 10;
      if (value > kMax - digit) return std::nullopt;
      value += digit;
    }
  }
  return value;
}
