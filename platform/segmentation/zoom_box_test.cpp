#include "platform/segmentation/zoom_box.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::segmentation
