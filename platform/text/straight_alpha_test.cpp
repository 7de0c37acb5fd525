/*
 * Checks the conversion first on pixels with literal answers, then on a sweep that recomputes each
 * quotient. The literals pin byte order, rounding and the cap without relying on the formula; the
 * sweep shows that the shortcuts for alpha 0 and 255 agree with it.
 */
#include "platform/text/straight_alpha.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace platform::text {
namespace {

TEST(StraightRgbaPixel, UnpremultipliesWithRounding) {
  struct Case {
    std::uint32_t argb;
    std::array<std::uint8_t, 4> rgba;
    const char* what;
  };
  // For 0x02010000, red is (1 * 255 + 1) / 2 = 128; for 0x10FF0000 it is 65033 / 16 = 4064, capped
  // to 255.
  const std::vector<Case> cases = {
      {0x00000000, {0, 0, 0, 0}, "transparent"},
      {0x00FFFFFF, {0, 0, 0, 0}, "no alpha, so no colour either"},
      {0xFFFF8000, {255, 128, 0, 255}, "opaque, kept as it is"},
      {0x80102030, {32, 64, 96, 128}, "R, G, B from high byte to low"},
      {0x80408000, {128, 255, 0, 128}, "half alpha"},
      {0x02010000, {128, 0, 0, 2}, "127.5 rounds up"},
      {0x03020100, {170, 85, 0, 3}, "thirds"},
      {0x01010101, {255, 255, 255, 1}, "least alpha"},
      {0x10FF0000, {255, 0, 0, 16}, "a colour above its alpha stays in range"},
  };
  for (const Case& c : cases) EXPECT_EQ(straight_rgba_pixel(c.argb), c.rgba) << c.what;
}

// Every alpha and every colour value up to 255, the fast opaque and clear pixels included,
// against the rounded division itself, in each of the three colour places.
TEST(StraightRgbaPixel, EveryAlphaAndColourIsTheRoundedQuotient) {
  for (std::uint32_t a = 0; a <= 255; ++a) {
    for (std::uint32_t c = 0; c <= 255; ++c) {
      const std::uint8_t expected =
          a == 0 ? 0
                 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      // At c = 200 the colours are 200, 55 and 100, so swapped channels would show.
      const auto rgba = straight_rgba_pixel(a << 24 | c << 16 | (255 - c) << 8 | c / 2);
      const std::uint8_t green = a == 0 ? 0
                                        : static_cast<std::uint8_t>(std::min<std::uint32_t>(
                                              255, ((255 - c) * 255 + a / 2) / a));
      // Halved before multiplying, as in the packed pixel: c = 5 gives 2 * 255.
      const std::uint8_t blue =
          a == 0
              ? 0
              : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c / 2 * 255 + a / 2) / a));
      // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
      ASSERT_EQ(rgba,
                (std::array<std::uint8_t, 4>{expected, green, blue, static_cast<std::uint8_t>(a)}))
          << "a " << a << " c " << c;
    }
  }
}

}  // namespace
}  // namespace platform::text
