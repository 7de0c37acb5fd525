#include "platform/segmentation/zoom_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

// Every test on each path of the loops it runs.
using ZoomBoxOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(ZoomBoxOnEveryPath, kZoomBoxPaths);

// A width x height map, `value` over the given rectangle and 0 elsewhere.
std::vector<float> map_with(int width, int height, Box person, float value = 1.0f) {
  std::vector<float> map(static_cast<std::size_t>(width) * height, 0.0f);
  for (int y = person.y; y < person.y + person.height; ++y) {
    for (int x = person.x; x < person.x + person.width; ++x) {
      map[static_cast<std::size_t>(y) * width + x] = value;
    }
  }
  return map;
}

// One person pixel at every place of rows around the four values of a compare: the first
// and the last above 0.5 are that pixel, and a row without one adds nothing.
TEST_P(ZoomBoxOnEveryPath, RowsFindTheirFirstAndLastPersonAnywhere) {
  for (int width = 1; width <= 13; ++width) {
    PersonBounds empty;
    empty.add_row(std::vector<float>(static_cast<std::size_t>(width), 0.5f), 0);
    EXPECT_GE(empty.x0, empty.x1) << width;
    for (int at = 0; at < width; ++at) {
      std::vector<float> row(static_cast<std::size_t>(width), 0.25f);
      row[static_cast<std::size_t>(at)] = 0.75f;
      PersonBounds people;
      people.add_row(row, 3);
      EXPECT_EQ(people.x0, at) << width;
      EXPECT_EQ(people.x1, at + 1) << width;
      EXPECT_EQ(people.y0, 3);
      EXPECT_EQ(people.y1, 4);
    }
  }
}

TEST_P(ZoomBoxOnEveryPath, GrowsByAQuarterRoundedOutwards) {
  struct Case {
    const char* what;
    int width, height;
    Box person;
    Box expected;
  };
  const Case cases[] = {
      // Columns 40..49 (margin 2.5) and rows 30..59 (margin 7.5).
      {"inside", 100, 100, {40, 30, 10, 30}, {37, 22, 16, 46}},
      {"clamped at the edges", 100, 100, {0, 90, 8, 10}, {0, 87, 10, 13}},
      {"one pixel", 50, 40, {20, 10, 1, 1}, {19, 9, 3, 3}},
      // Grown to 12 x 7 of 12 x 10: exactly 0.7 of the map is still zoomed.
      {"at the area limit", 12, 10, {2, 0, 8, 5}, {0, 0, 12, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto region = zoom_box(map_with(c.width, c.height, c.person), c.width, c.height);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->box.x, c.expected.x);
    EXPECT_EQ(region->box.y, c.expected.y);
    EXPECT_EQ(region->box.width, c.expected.width);
    EXPECT_EQ(region->box.height, c.expected.height);
    // The people's own box, which the blend's margin surrounds.
    EXPECT_EQ(region->people.x, c.person.x);
    EXPECT_EQ(region->people.y, c.person.y);
    EXPECT_EQ(region->people.width, c.person.width);
    EXPECT_EQ(region->people.height, c.person.height);
  }
}

TEST_P(ZoomBoxOnEveryPath, NoneWithoutPeopleOrWhenTooLarge) {
  EXPECT_FALSE(zoom_box(map_with(20, 20, {}), 20, 20));
  // 0.5 itself is not a person.
  EXPECT_FALSE(zoom_box(map_with(20, 20, {5, 5, 4, 4}, 0.5f), 20, 20));
  EXPECT_TRUE(zoom_box(map_with(20, 20, {5, 5, 4, 4}, 0.5001f), 20, 20));
  // Grown to 12 x 8 of 12 x 10.
  EXPECT_FALSE(zoom_box(map_with(12, 10, {2, 0, 8, 6}), 12, 10));
}

// The zoomed pass fades into the first one across the margins the box added, but not where
// the box meets the image's edge, to the last row and column: there it is kept as it is.
TEST(FadeMargins, AreTheAddedMarginsSaveAtTheImagesEdge) {
  const Box people{10, 20, 30, 40};
  struct Case {
    const char* name;
    Box box;
    FadeMargins margins;
  };
  const Case cases[] = {
      {"inside", {4, 12, 44, 56}, {6, 8, 8, 8}},
      {"one short of every edge", {1, 1, 48, 68}, {9, 9, 19, 9}},
      {"at every edge", {0, 0, 50, 70}, {0, 0, 0, 0}},
      {"at the left and top edges", {0, 0, 49, 69}, {0, 9, 0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FadeMargins margins = fade_margins({c.box, people}, 50, 70);
    EXPECT_EQ(margins.left, c.margins.left);
    EXPECT_EQ(margins.right, c.margins.right);
    EXPECT_EQ(margins.top, c.margins.top);
    EXPECT_EQ(margins.bottom, c.margins.bottom);
  }
}

// Across a margin of k samples the weight steps by 1 / (k + 1), from the box's edge in,
// and is 1 between the margins.
TEST(FadeRamp, StepsByOneOverTheMarginPlusOne) {
  for (const int before : {0, 1, 2, 5}) {
    for (const int after : {0, 1, 3}) {
      SCOPED_TRACE(std::to_string(before) + " before, " + std::to_string(after) + " after");
      const int length = before + after + 4;
      const std::vector<float> weight = fade_ramp(length, before, after);
      ASSERT_EQ(weight.size(), static_cast<std::size_t>(length));
      for (int i = 0; i < before; ++i) {
        EXPECT_FLOAT_EQ(weight[static_cast<std::size_t>(i)],
                        static_cast<float>(i + 1) / static_cast<float>(before + 1));
      }
      for (int i = 0; i < after; ++i) {
        EXPECT_FLOAT_EQ(weight[static_cast<std::size_t>(length - 1 - i)],
                        static_cast<float>(i + 1) / static_cast<float>(after + 1));
      }
      for (int i = before; i < length - after; ++i) {
        EXPECT_EQ(weight[static_cast<std::size_t>(i)], 1.0f);
      }
    }
  }
}

}  // namespace
}  // namespace platform::segmentation
