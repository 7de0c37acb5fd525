// The 2 x 2 max pool against the largest of each window, read and written with pixel
// strides, odd sides included.

#include "platform/segmentation/kernels/max_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

using MaxPoolOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(MaxPoolOnEveryPath, kMaxPoolPaths);

TEST_P(MaxPoolOnEveryPath, TakesTheLargestOfEachWindowWithinTheMap) {
  // Height, width, channels, and the floats beyond the channels from one pixel to the next
  // of the input and of the output (slices of wider maps).
  const std::size_t cases[][5] = {{2, 2, 1, 0, 0},  {4, 6, 16, 0, 0},  {5, 7, 3, 0, 0},
                                  {1, 1, 8, 0, 0},  {6, 4, 16, 16, 0}, {6, 4, 16, 0, 48},
                                  {7, 5, 24, 8, 40}};
  for (const auto& [height, width, channels, in_beyond, out_beyond] : cases) {
    SCOPED_TRACE(testing::Message() << height << " x " << width << " x " << channels << " +"
                                    << in_beyond << " +" << out_beyond);
    const MaxPoolGeometry g{.in_h = height, .in_w = width, .channels = channels};
    const std::size_t in_stride = channels + in_beyond, out_stride = channels + out_beyond;
    std::vector<float> input(height * width * in_stride, std::numeric_limits<float>::infinity());
    for (std::size_t p = 0; p < height * width; ++p) {
      for (std::size_t c = 0; c < channels; ++c) {
        input[p * in_stride + c] = std::sin(0.37f * static_cast<float>(p * channels + c)) * 3;
      }
    }
    std::vector<float> output(g.out_h() * g.out_w() * out_stride + 1, 1234.5f);
    max_pool_2x2(g, input.data(), in_stride, output.data(), out_stride);
    for (std::size_t y = 0; y < g.out_h(); ++y) {
      for (std::size_t x = 0; x < g.out_w(); ++x) {
        const std::size_t o = (y * g.out_w() + x) * out_stride;
        for (std::size_t c = 0; c < channels; ++c) {
          float largest = -std::numeric_limits<float>::infinity();
          for (std::size_t yy = 2 * y; yy < std::min(2 * y + 2, height); ++yy) {
            for (std::size_t xx = 2 * x; xx < std::min(2 * x + 2, width); ++xx) {
              largest = std::max(largest, input[(yy * width + xx) * in_stride + c]);
            }
          }
          ASSERT_EQ(output[o + c], largest) << y << ", " << x << ", " << c;
        }
        for (std::size_t c = channels; c < out_stride; ++c) {
          ASSERT_EQ(output[o + c], 1234.5f) << "a store outside";
        }
      }
    }
    EXPECT_EQ(output.back(), 1234.5f);
  }
}

}  // namespace
}  // namespace platform::segmentation
