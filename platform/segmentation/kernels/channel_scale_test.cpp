// The scale per channel on every path: each product rounded once, then clamped, then the
// addend added where there is one.

#include "platform/segmentation/kernels/channel_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

using ChannelScaleOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(ChannelScaleOnEveryPath, kChannelScalePaths);

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST_P(ChannelScaleOnEveryPath, EachChannelByItsOwnFactorClamped) {
  const system::VectorPath path = this->path();
  const std::vector<float> input = {1, 2, 3, -4, 5, 6};  // two pixels of three channels
  const std::vector<float> scale = {2, -1, 0.5f};
  std::vector<float> two_pixels(7, 1234.5f);
  scale_channels(input.data(), scale.data(), two_pixels.data(), 2, 3, -kInf, 2.5f, nullptr, path);
  EXPECT_EQ(two_pixels, (std::vector<float>{2, -2, 1.5f, -8, -5, 2.5f, 1234.5f}));
  // Rows of vectors and of parts of vectors, each product rounded once.
  for (const std::size_t channels : {16, 24, 40, 128}) {
    SCOPED_TRACE(channels);
    const std::size_t pixels = 9;
    std::vector<float> map(pixels * channels), factors(channels);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < channels; ++i) factors[i] = std::cos(1.3f * i);
    std::vector<float> addend(map.size());
    for (std::size_t i = 0; i < addend.size(); ++i) addend[i] = std::cos(0.91f * i) * 1.7f;
    for (const bool adds : {false, true}) {
      SCOPED_TRACE(adds ? "with an addend" : "alone");
      std::vector<float> output(map.size() + 1, 1234.5f);
      scale_channels(map.data(), factors.data(), output.data(), pixels, channels, 0, 6,
                     adds ? addend.data() : nullptr, path);
      for (std::size_t i = 0; i < map.size(); ++i) {
        const float scaled = std::min(std::max(map[i] * factors[i % channels], 0.0f), 6.0f);
        ASSERT_EQ(output[i], adds ? scaled + addend[i] : scaled) << i;
      }
      EXPECT_EQ(output.back(), 1234.5f);
    }
  }
}

}  // namespace
}  // namespace platform::segmentation
