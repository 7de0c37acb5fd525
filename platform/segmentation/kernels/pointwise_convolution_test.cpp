// The 1 x 1 convolution on every path against the sums it documents, on shapes at and
// past the edges of its tiles.

#include "platform/segmentation/kernels/pointwise_convolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

using PointwiseConvolutionOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(PointwiseConvolutionOnEveryPath, PointwiseConvolution::kPaths);

constexpr float kInf = std::numeric_limits<float>::infinity();

struct PointwiseCase {
  std::size_t pixels, channels_in, channels_out;
  float low, high;
};

// Around the four, eight and sixteen pixels of a step, the sixteen outputs of a tile and
// the two tiles of a step, and the clamps.
const PointwiseCase kPointwiseCases[] = {
    {1, 1, 1, -kInf, kInf},
    {3, 5, 7, -kInf, kInf},
    {4, 16, 16, 0, kInf},
    {5, 16, 17, 0, 6},
    {8, 24, 15, -kInf, kInf},
    {9, 128, 24, 0, kInf},
    {7, 24, 88, -1, 1},
    {6, 3, 32, -kInf, kInf},
    {13, 96, 33, 0, kInf},
    {19, 16, 40, 0, kInf},
    {16, 24, 4, -kInf, kInf},
    {25, 72, 128, 0, 6},
    {37, 16, 16, 0, kInf},
    {20, 16, 5, -1, 1},
    // Several bands of an addend.
    {300, 16, 16, 0, kInf},
    {150, 24, 40, -kInf, kInf},
};

TEST_P(PointwiseConvolutionOnEveryPath, MakesTheSumsItDocuments) {
  const system::VectorPath path = this->path();
  for (const PointwiseCase& c : kPointwiseCases) {
    SCOPED_TRACE(testing::Message() << c.pixels << " pixels, " << c.channels_in << " to "
                                    << c.channels_out << " channels");
    std::vector<float> input(c.pixels * c.channels_in), weights(c.channels_out * c.channels_in),
        bias(c.channels_out);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    const PointwiseConvolution conv(c.channels_in, c.channels_out, weights.data(), bias.data(),
                                    c.low, c.high);
    // A guard value after the output shows a store past its end.
    std::vector<float> output(c.pixels * c.channels_out + 1, 1234.5f);
    conv.run(input.data(), output.data(), c.pixels, path);
    for (std::size_t p = 0; p < c.pixels; ++p) {
      for (std::size_t n = 0; n < c.channels_out; ++n) {
        float acc = bias[n];
        for (std::size_t k = 0; k < c.channels_in; ++k) {
          acc = std::fma(input[p * c.channels_in + k], weights[n * c.channels_in + k], acc);
        }
        ASSERT_EQ(output[p * c.channels_out + n], std::min(std::max(acc, c.low), c.high))
            << "pixel " << p << ", channel " << n;
      }
    }
    EXPECT_EQ(output.back(), 1234.5f);

    // Finished with an addend, in bands of pixels: the same sums, then one addition.
    std::vector<float> addend(c.pixels * c.channels_out);
    for (std::size_t i = 0; i < addend.size(); ++i) addend[i] = std::cos(0.91f * i) * 1.7f;
    std::vector<float> added(output.size(), 1234.5f);
    conv.run(input.data(), added.data(), c.pixels, BandFinish{false, addend.data()}, path);
    for (std::size_t i = 0; i < addend.size(); ++i) {
      ASSERT_EQ(added[i], output[i] + addend[i]) << "element " << i;
    }
    EXPECT_EQ(added.back(), 1234.5f);
  }
}

}  // namespace
}  // namespace platform::segmentation
