/*
 * Checks the stretch in three ways: against small results worked out by hand, against a flat image
 * whose value must survive, and against a slow per-sample recomputation of the definition. The
 * first group goes through stretch_plane and stretch_rgb with a small tolerance. The recomputation
 * takes its taps from axis_tap and demands equal floats, so it also pins the order of the
 * arithmetic. The last test ties PlaneStretch to stretch_plane, whose output it must repeat
 * exactly, for whole rows and for parts of them.
 */
#include "platform/segmentation/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

// Every test on each path of the loops it runs.
using ResampleOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(ResampleOnEveryPath, kResamplePaths);

// Passes the samples as a plane one row high and asks for one row back, so the vertical axis keeps
// its size and only the horizontal pass shapes the result.
std::vector<float> stretch_row(const std::vector<float>& in, int out) {
  std::vector<float> result(static_cast<std::size_t>(out));
  stretch_plane(in.data(), static_cast<int>(in.size()), 1, out, 1, result.data());
  return result;
}

TEST_P(ResampleOnEveryPath, OneAxis) {
  struct Case {
    const char* what;
    std::vector<float> in;
    int out;
    std::vector<float> expected;
  };
  // Thirds, traced: output 0 samples 0.5 * 3/2 - 0.5 = 0.25, giving 0.75, and output 1 samples
  // 1.75, giving 3 + 0.75 * 3 = 5.25. In the doubling, outputs 0 and 3 fall at -0.25 and 1.25 and
  // are clamped to the end samples.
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

TEST_P(ResampleOnEveryPath, FlatImageStaysFlat) {
  // Weights of every output sample add up to one, whatever the ratio.
  for (const auto& [w, h] : {std::pair{1024, 768}, std::pair{255, 257}, std::pair{7, 3}}) {
    RgbImage image;
    image.width = w;
    image.height = h;
    // 51 / 255 is 0.2, the value expected of all outputs. The three sizes shrink both axes,
    // stretch one while shrinking the other, and stretch both.
    image.pixels.assign(static_cast<std::size_t>(w) * h * 3, 51);
    std::vector<float> out(std::size_t{256} * 256 * 3);
    stretch_rgb(image, {0, 0, w, h}, 256, 256, out.data());
    for (float v : out) ASSERT_NEAR(v, 0.2f, 1e-5);
  }
}

TEST_P(ResampleOnEveryPath, ReadsTheBoxOfTheImage) {
  RgbImage image;
  image.width = 4;
  image.height = 3;
  // The largest value is 35 * 7 = 245, so no byte wraps and each of the 36 is distinct: a read
  // from a wrong pixel or channel shows.
  for (int i = 0; i < 4 * 3 * 3; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 7));
  // The pixel at column 2, row 1, stretched to 2 x 2; channels stay apart.
  std::vector<float> out(std::size_t{2} * 2 * 3);
  stretch_rgb(image, {2, 1, 1, 1}, 2, 2, out.data());
  // Index of the pixel's red byte, 18; its channels hold 126, 133 and 140.
  const int first = (1 * 4 + 2) * 3;
  for (int p = 0; p < 4; ++p) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[p * 3 + c], (first + c) * 7 / 255.0f, 1e-6);
  }
}

TEST_P(ResampleOnEveryPath, AxesAreIndependent) {
  // A 2 x 2 plane to 4 x 1: the two rows are blended halfway, columns interpolated.
  const std::vector<float> in = {0, 1, 2, 3};
  std::vector<float> out(4);
  stretch_plane(in.data(), 2, 2, 4, 1, out.data());
  // The single output row samples y = 0.5 * 2/1 - 0.5 = 0.5, which blends the rows to {1, 2};
  // doubling that gives these four.
  const std::vector<float> expected = {1, 1.25f, 1.75f, 2};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i], 1e-6);
}

// One axis's two taps of output i, as the stretch defines them.
struct AxisTap {
  int i0, i1;
  float w0, w1;
};

// For 37 to 8, output 0 lies at 1.8125: taps 1 and 2, weights 0.1875 and 0.8125. When the clamp
// lands on the last sample, f is 0 and i1 stays at x0, so no tap reads past the end.
AxisTap axis_tap(int in, int out, int i) {
  if (in == out) return {i, i, 1.0f, 0.0f};
  const double x = std::clamp((i + 0.5) * in / out - 0.5, 0.0, in - 1.0);
  const int x0 = static_cast<int>(std::floor(x));
  const float f = static_cast<float>(x - x0);
  return {x0, f > 0.0f ? x0 + 1 : x0, 1.0f - f, f};
}

TEST_P(ResampleOnEveryPath, RgbIsTheSeparableSumInItsOrder) {
  // Every float exactly as w0 * a + w1 * b along rows, then the same down the columns with
  // the weights divided by 255: boxes at the image's corner and inside it, widths of no
  // particular multiple, shrunk, stretched and kept.
  RgbImage image;
  image.width = 37;
  image.height = 23;
  for (int i = 0; i < 37 * 23 * 3; ++i)
    image.pixels.push_back(static_cast<std::uint8_t>(i * 97 % 256));
  struct Case {
    Box box;
    int width, height;
  };
  const Case cases[] = {{{0, 0, 37, 23}, 8, 5},    {{0, 0, 37, 23}, 40, 30},
                        {{5, 3, 17, 11}, 17, 11},  {{20, 10, 17, 13}, 9, 7},
                        {{20, 10, 17, 13}, 64, 3}, {{36, 22, 1, 1}, 5, 2},
                        {{30, 0, 7, 23}, 7, 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.box.x) + "," + std::to_string(c.box.y) + " " +
                 std::to_string(c.box.width) + "x" + std::to_string(c.box.height) + " to " +
                 std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<float> out(static_cast<std::size_t>(c.width) * c.height * 3);
    stretch_rgb(image, c.box, c.width, c.height, out.data());
    int wrong = 0;
    for (int y = 0; y < c.height; ++y) {
      const AxisTap ty = axis_tap(c.box.height, c.height, y);
      for (int x = 0; x < c.width; ++x) {
        const AxisTap tx = axis_tap(c.box.width, c.width, x);
        for (int ch = 0; ch < 3; ++ch) {
          // Taps count from the box's corner, so its x and y are added before indexing the whole
          // image.
          const auto row = [&](int r) {
            const auto at = [&](int column) {
              return static_cast<float>(
                  image.pixels[(static_cast<std::size_t>(c.box.y + r) * image.width + c.box.x +
                                column) *
                                   3 +
                               ch]);
            };
            return tx.w0 * at(tx.i0) + tx.w1 * at(tx.i1);
          };
          // The division by 255 goes into the weight first: applied to the finished sum, it could
          // round differently and break the exact comparison.
          const float expected =
              ty.w0 * (1.0f / 255.0f) * row(ty.i0) + ty.w1 * (1.0f / 255.0f) * row(ty.i1);
          wrong += out[(static_cast<std::size_t>(y) * c.width + x) * 3 + ch] != expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_P(ResampleOnEveryPath, PlaneStretchGivesTheRowsOfTheWholeStretch) {
  std::vector<float> plane(13 * 9);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(i % 7) / 7.0f;
  for (const auto& [w, h] : {std::pair{31, 20}, std::pair{5, 4}, std::pair{13, 9}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    std::vector<float> whole(static_cast<std::size_t>(w) * h);
    stretch_plane(plane.data(), 13, 9, w, h, whole.data());
    const PlaneStretch rows(plane.data(), 13, 9, w, h);
    std::vector<float> row(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
      rows.row(y, 0, w, row.data());
      EXPECT_TRUE(
          std::equal(row.begin(), row.end(), whole.begin() + static_cast<std::ptrdiff_t>(y) * w))
          << y;
      // A part of the row: its columns 1 .. w-2.
      rows.row(y, 1, w - 1, row.data());
      // Only w - 2 floats are compared, as the tail of the buffer still holds the full row read
      // before.
      EXPECT_TRUE(std::equal(row.begin(), row.begin() + (w - 2),
                             whole.begin() + static_cast<std::ptrdiff_t>(y) * w + 1))
          << y;
    }
  }
}

}  // namespace
}  // namespace platform::segmentation
