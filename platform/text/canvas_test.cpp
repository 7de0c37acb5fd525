/*
 * Checks which sizes make_canvas takes, that a new canvas is blank, and where draw puts its ink.
 * The drawing test goes the whole way from lay_out through make_canvas and draw to straight_rgba,
 * so its result depends on the fonts installed. It compares no glyph shapes, just the first and
 * last columns with any alpha.
 */
#include "platform/text/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace platform::text {
namespace {

TEST(MakeCanvas, TakesSidesWithinCairoLimitsOnly) {
  struct Case {
    std::int64_t width;
    std::int64_t height;
    bool made;
  };
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {1, 1, true},
      {kMaxCanvasSide, 1, true},
      {1, kMaxCanvasSide, true},
      {0, 1, false},
      {1, 0, false},
      {-1, 5, false},
      {kMaxCanvasSide + 1, 1, false},
      {1, kMaxCanvasSide + 1, false},
      {kHuge, kHuge, false},
  };
  for (const Case& c : cases) {
    const auto canvas = make_canvas(c.width, c.height);
    EXPECT_EQ(static_cast<bool>(canvas), c.made) << c.width << " x " << c.height;
  }
}

TEST(MakeCanvas, StartsFullyTransparent) {
  const auto canvas = make_canvas(3, 2);
  ASSERT_TRUE(canvas);
  const RgbaImage image = straight_rgba(*canvas);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  // The colour bytes must be zero too, not the alpha alone.
  EXPECT_EQ(image.pixels, std::vector<std::uint8_t>(std::size_t{3} * 2 * 4, 0));
}

// The columns holding any ink, as [first, last]; {-1, -1} when there is none.
std::pair<int, int> inked_columns(const RgbaImage& image) {
  std::pair<int, int> columns{-1, -1};
  for (int x = 0; x < image.width; ++x) {
    for (int y = 0; y < image.height; ++y) {
      // Alpha is the last of a pixel's four bytes: in an image 3 wide, x 2 and y 1 give (3 + 2) *
      // 4 + 3 = 23. One inked pixel settles a column, hence the break below.
      if (image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3] == 0) continue;
      if (columns.first < 0) columns.first = x;
      columns.second = x;
      break;
    }
  }
  return columns;
}

TEST(Draw, PutsTheLogicalBoxWhereAsked) {
  // Right-to-left text lies far from the layout's origin, left-to-right text on it.
  for (const std::string text : {"\u05E9\u05DC\u05D5\u05DD", "abc"}) {
    const auto layout = lay_out(text, Font{"sans-serif", 32}, 10000);
    ASSERT_TRUE(layout) << text;
    const Box& box = layout->logical();
    // With the box drawn at (10, 10), the extra 20 leaves at least 10 px free on each side, so ink
    // slightly out of place still lands on the canvas and is noticed.
    auto canvas = make_canvas(static_cast<std::int64_t>(std::ceil(box.width)) + 20,
                              static_cast<std::int64_t>(std::ceil(box.height)) + 20);
    ASSERT_TRUE(canvas) << text;
    ASSERT_TRUE(draw(*canvas, *layout, 10, 10)) << text;
    const auto [first, last] = inked_columns(straight_rgba(*canvas));
    // A blank canvas gives -1 and fails here. The 4 px allowed below are for the gap between the
    // edge of the logical box and the ink of the first glyph.
    EXPECT_GE(first, 10) << text;
    EXPECT_LE(first, 14) << text;
    EXPECT_LE(last, 10 + std::ceil(box.width)) << text;
  }
}

}  // namespace
}  // namespace platform::text
