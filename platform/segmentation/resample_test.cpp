#include "platform/segmentation/resample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace platform::segmentation {
namespace {

std::vector<float> stretch_row(const std::vector<float>& in, int out) {
  std::vector<float> result(static_cast<std::size_t>(out));
  stretch_plane(in.data(), static_cast<int>(in.size()), 1, out, 1, result.data());
  return result;
}

TEST(Resample, OneAxis) {
  struct Case {
    const char* what;
    std::vector<float> in;
    int out;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"same size is a copy", {0.1f, 0.7f, 0.3f}, 3, {0.1f, 0.7f, 0.3f}},
      // Half-pixel centres: output i samples (i + 0.5) * in/out - 0.5, clamped.
      {"bilinear doubling", {0, 1}, 4, {0, 0.25f, 0.75f, 1}},
      {"bilinear halving", {0, 1, 2, 3}, 2, {0.5f, 2.5f}},
      {"bilinear thirds", {0, 3, 6}, 2, {0.75f, 5.25f}},
      {"one sample", {0.4f}, 3, {0.4f, 0.4f, 0.4f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = stretch_row(c.in, c.out);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << i;
  }
}

TEST(Resample, FlatImageStaysFlat) {
  // Weights of every output sample add up to one, whatever the ratio.
  for (const auto& [w, h] : {std::pair{1024, 768}, std::pair{255, 257}, std::pair{7, 3}}) {
    RgbImage image;
    image.width = w;
    image.height = h;
    image.pixels.assign(static_cast<std::size_t>(w) * h * 3, 51);
    std::vector<float> out(std::size_t{256} * 256 * 3);
    stretch_rgb(image, {0, 0, w, h}, 256, 256, out.data());
    for (float v : out) ASSERT_NEAR(v, 0.2f, 1e-5);
  }
}

TEST(Resample, ReadsTheBoxOfTheImage) {
  RgbImage image;
  image.width = 4;
  image.height = 3;
  for (int i = 0; i < 4 * 3 * 3; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 7));
  // The pixel at column 2, row 1, stretched to 2 x 2; channels stay apart.
  std::vector<float> out(std::size_t{2} * 2 * 3);
  stretch_rgb(image, {2, 1, 1, 1}, 2, 2, out.data());
  const int first = (1 * 4 + 2) * 3;
  for (int p = 0; p < 4; ++p) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[p * 3 + c], (first + c) * 7 / 255.0f, 1e-6);
  }
}

TEST(Resample, AxesAreIndependent) {
  // A 2 x 2 plane to 4 x 1: the two rows are blended halfway, columns interpolated.
  const std::vector<float> in = {0, 1, 2, 3};
  std::vector<float> out(4);
  stretch_plane(in.data(), 2, 2, 4, 1, out.data());
  const std::vector<float> expected = {1, 1.25f, 1.75f, 2};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i], 1e-6);
}

}  // namespace
}  // namespace platform::segmentation
