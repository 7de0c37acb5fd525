// The bilinear resize and doubling against half-pixel sampling, each step rounded on its own.

#include "platform/segmentation/kernels/bilinear_doubling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

using BilinearDoublingOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(BilinearDoublingOnEveryPath, kDoublingPaths);

// `output`, pixels `stride` floats apart, against half-pixel sampling of `input`: output o
// of `out` samples (o + 0.5) * in / out - 0.5, the taps clamped to the map, along the row,
// then between the rows, each step rounded on its own; the floats beyond the channels
// untouched.
void expect_resized(const std::vector<float>& input, std::size_t in_h, std::size_t in_w,
                    std::size_t channels, std::size_t out_h, std::size_t out_w, std::size_t stride,
                    const std::vector<float>& output) {
  auto taps = [](std::size_t o, std::size_t in, std::size_t out, std::size_t& first,
                 std::size_t& second) {
    const float at =
        (static_cast<float>(o) + 0.5f) * (static_cast<float>(in) / static_cast<float>(out)) - 0.5f;
    const float below = std::floor(at);
    first = std::min(static_cast<std::size_t>(std::max(below, 0.0f)), in - 1);
    second = below < 0 ? 0 : std::min(first + 1, in - 1);
    return at - below;
  };
  for (std::size_t y = 0; y < out_h; ++y) {
    std::size_t y0, y1, x0, x1;
    const float b = taps(y, in_h, out_h, y0, y1);
    for (std::size_t x = 0; x < out_w; ++x) {
      const float a = taps(x, in_w, out_w, x0, x1);
      for (std::size_t c = 0; c < channels; ++c) {
        auto at = [&](std::size_t yy, std::size_t xx) {
          return input[(yy * in_w + xx) * channels + c];
        };
        volatile float top_step = (at(y0, x1) - at(y0, x0)) * a;
        const float top = at(y0, x0) + top_step;
        volatile float bottom_step = (at(y1, x1) - at(y1, x0)) * a;
        const float bottom = at(y1, x0) + bottom_step;
        volatile float step = (bottom - top) * b;
        ASSERT_EQ(output[(y * out_w + x) * stride + c], top + step) << y << ", " << x << ", " << c;
      }
      for (std::size_t c = channels; c < stride; ++c) {
        ASSERT_EQ(output[(y * out_w + x) * stride + c], 1234.5f) << "a store outside";
      }
    }
  }
  EXPECT_EQ(output.back(), 1234.5f) << "a store past the output";
}

std::vector<float> wavy(std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = std::sin(0.37f * i) * 3;
  return values;
}

// The doubled map, also into slices of a wider map.
TEST_P(BilinearDoublingOnEveryPath, SamplesHalfPixelCentresAlongRowsThenBetweenThem) {
  // Height, width, channels and the floats from one output pixel to the next beyond the
  // channels (a slice of a wider map, whose other channels stay as they were).
  const std::size_t cases[][4] = {{1, 1, 3, 0},  {3, 5, 7, 0}, {2, 1, 8, 0},
                                  {4, 4, 16, 0}, {3, 5, 7, 9}, {4, 4, 16, 16}};
  for (const auto& [height, width, channels, beyond] : cases) {
    SCOPED_TRACE(testing::Message()
                 << height << " x " << width << " x " << channels << " + " << beyond);
    const std::vector<float> input = wavy(height * width * channels);
    const std::size_t stride = channels + beyond;
    std::vector<float> output(4 * height * width * stride + 1, 1234.5f);
    double_bilinear(input.data(), output.data(), stride, height, width, channels);
    expect_resized(input, height, width, channels, 2 * height, 2 * width, stride, output);
  }
}

// Resized to other sizes: by powers of two (U-2-Netp's side outputs), other ratios, smaller.
TEST_P(BilinearDoublingOnEveryPath, ResizesToAnySizeAlongRowsThenBetweenThem) {
  // In height, width, channels, out height, width, and the floats beyond the channels.
  const std::size_t cases[][6] = {
      {5, 6, 3, 20, 24, 0}, {2, 3, 1, 32, 48, 2}, {5, 6, 4, 7, 9, 4}, {5, 6, 8, 3, 4, 0}};
  for (const auto& [in_h, in_w, channels, out_h, out_w, beyond] : cases) {
    SCOPED_TRACE(testing::Message() << in_h << " x " << in_w << " to " << out_h << " x " << out_w);
    const std::vector<float> input = wavy(in_h * in_w * channels);
    const std::size_t stride = channels + beyond;
    std::vector<float> output(out_h * out_w * stride + 1, 1234.5f);
    resize_bilinear(
        {.in_h = in_h, .in_w = in_w, .out_h = out_h, .out_w = out_w, .channels = channels},
        input.data(), output.data(), stride);
    expect_resized(input, in_h, in_w, channels, out_h, out_w, stride, output);
  }
}

}  // namespace
}  // namespace platform::segmentation
