// The fusion's person rule and the second network's input and output on small fixtures.

#include "platform/segmentation/saliency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace platform::segmentation {
namespace {

GreyImage filled(int width, int height, std::uint8_t value) {
  return {width, height,
          std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, value)};
}

std::uint8_t at(const GreyImage& image, int x, int y) {
  return image.pixels[static_cast<std::size_t>(y) * image.width + x];
}

TEST(FusionRule, MovesTheMaskOnlyNearThePeople) {
  // A person of 4 x 4 at (10..13, 8..11) in a 40 x 24 frame with a faint border of 100
  // around it, and a second map that sees a bright object everywhere (200): the mask moves
  // towards it by 0.55 on the person, less with the distance, and not at all beyond the
  // reach, where the object is no person.
  GreyImage recipe = filled(40, 24, 0);
  for (int y = 8; y < 12; ++y) {
    for (int x = 10; x < 14; ++x) recipe.pixels[static_cast<std::size_t>(y) * 40 + x] = 240;
  }
  recipe.pixels[static_cast<std::size_t>(8) * 40 + 9] = 127;  // not a person: 127 or less
  const GreyImage saliency = filled(40, 24, 200);
  const int reach = 5;
  GreyImage fused = recipe;
  fuse_near_people(fused, saliency, reach);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 40; ++x) {
      SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
      const int dx = x < 10 ? 10 - x : (x > 13 ? x - 13 : 0);
      const int dy = y < 8 ? 8 - y : (y > 11 ? y - 11 : 0);
      const double distance = std::sqrt(dx * dx + dy * dy);
      const double r = at(recipe, x, y);
      if (distance > reach) {
        EXPECT_EQ(at(fused, x, y), r);
        continue;
      }
      const double share = 0.55 * (1.0 - std::floor(distance) / (reach + 1));
      EXPECT_NEAR(at(fused, x, y), r + share * (200 - r), 0.5 + 1e-3);
    }
  }
  // On the person itself: 240 + 0.55 (200 - 240) = 218; just past the reach (6, 0 away):
  // untouched.
  EXPECT_EQ(at(fused, 11, 9), 218);
  EXPECT_EQ(at(fused, 19, 9), 0);
  EXPECT_EQ(at(fused, 18, 9), 18);  // 5 away: 0.55 / 6 of 200, rounded
}

TEST(FusionRule, NoPeopleLeavesTheRecipe) {
  GreyImage recipe = filled(30, 20, 127);
  const GreyImage before = recipe;
  fuse_near_people(recipe, filled(30, 20, 255), 10);
  EXPECT_EQ(recipe.pixels, before.pixels);
}

TEST(SaliencyInput, DividedByTheLargestValueThenNormalisedPerChannel) {
  std::vector<float> rgb = {0.5f, 0.25f, 0.0f, 0.1f, 0.2f, 0.3f};
  normalise_saliency_input(rgb.data(), 2);
  const float expected[6] = {(1.0f - 0.485f) / 0.229f, (0.5f - 0.456f) / 0.224f,
                             (0.0f - 0.406f) / 0.225f, (0.2f - 0.485f) / 0.229f,
                             (0.4f - 0.456f) / 0.224f, (0.6f - 0.406f) / 0.225f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(rgb[static_cast<std::size_t>(i)], expected[i], 1e-6);
  // A black image stays finite.
  std::vector<float> black(3, 0.0f);
  normalise_saliency_input(black.data(), 1);
  EXPECT_NEAR(black[0], -0.485f / 0.229f, 1e-6);
}

TEST(SaliencyOutput, StretchedBetweenItsSmallestAndLargest) {
  std::vector<float> map = {0.25f, 0.75f, 0.5f};
  normalise_to_unit_range(map.data(), map.size());
  EXPECT_EQ(map, (std::vector<float>{0.0f, 1.0f, 0.5f}));  // exact in binary
  std::vector<float> flat = {0.3f, 0.3f};
  normalise_to_unit_range(flat.data(), flat.size());
  EXPECT_EQ(flat, (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace
}  // namespace platform::segmentation
