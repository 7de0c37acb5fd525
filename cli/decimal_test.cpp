/*
 * Runs parse_decimal over one table of texts, each paired with the number it must give or with the
 * empty result.
 */
#include "cli/decimal.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct Case {
  const char* text;
  std::optional<std::int64_t> value;
};

TEST(ParseDecimal, AcceptsSignedAsciiDigitsWithinRangeOnly) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Both ends of the range are tried with their neighbours: 9223372036854775807 parses and one
  // more is refused, and likewise one below the minimum.
  const Case cases[] = {
      {"64", 64},
      {"+64", 64},
      {"-64", -64},
      {"0064", 64},
      {"-0", 0},
      {"-000", 0},
      {"0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"+9223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"92233720368547758070", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-64", std::nullopt},
      {"--64", std::nullopt},
      {" 64", std::nullopt},
      {"64 ", std::nullopt},
      {"64px", std::nullopt},
      {"0x40", std::nullopt},
      {"64.0", std::nullopt},
      {"6,4", std::nullopt},
      {"6_4", std::nullopt},
      {"1e3", std::nullopt},
      {"\xef\xbc\x96\xef\xbc\x94", std::nullopt},  // full-width 64
      {"\xd9\xa6\xd9\xa4", std::nullopt},          // Arabic-Indic 64
  };
  for (const Case& c : cases) {
    // Both sides are optionals, so "-0" must give a present 0, which differs from the empty
    // result. The quotes make a stray blank visible, as in "64 ".
    EXPECT_EQ(parse_decimal(c.text), c.value) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
