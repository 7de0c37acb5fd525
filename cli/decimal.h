#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// A whole decimal number with an optional sign and ASCII digits only, within the
// 64-bit signed range; empty for anything else.
std::optional<std::int64_t> parse_decimal(std::string_view text);
