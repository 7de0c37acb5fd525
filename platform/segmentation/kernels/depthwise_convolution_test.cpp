// The depthwise convolution on every path against the sums it documents, on sizes and
// channels at and past the edges of its steps.

#include "platform/segmentation/kernels/depthwise_convolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

using DepthwiseConvolutionOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(DepthwiseConvolutionOnEveryPath, DepthwiseConvolution::kPaths);

constexpr float kInf = std::numeric_limits<float>::infinity();

struct DepthwiseCase {
  std::size_t size, channels, kernel, stride;
  float low, high;
};

// SAME padding; sizes and channels at and past the four, eight and sixteen pixels and the
// eight, sixteen and 32 channels of a step, and a kernel that no path has a loop of its own for.
const DepthwiseCase kDepthwiseCases[] = {
    {1, 8, 3, 1, -kInf, kInf},   {4, 8, 3, 1, 0, kInf},       {5, 16, 3, 2, 0, 6},
    {9, 24, 5, 2, -1, 1},        {11, 12, 3, 1, -kInf, kInf}, {8, 16, 5, 1, 0, kInf},
    {7, 8, 3, 2, -kInf, kInf},   {6, 4, 3, 1, 0, kInf},       {21, 24, 3, 1, 0, kInf},
    {20, 40, 5, 1, 0, 6},        {23, 72, 3, 2, -kInf, kInf}, {30, 16, 5, 2, 0, kInf},
    {40, 16, 3, 1, 0, kInf},     {41, 8, 3, 2, -1, 1},        {36, 12, 5, 1, -kInf, kInf},
    {18, 64, 5, 1, 0, 6},        {17, 88, 3, 1, -kInf, kInf}, {33, 16, 3, 1, 0, kInf},
    {34, 16, 3, 2, -kInf, kInf}, {13, 24, 7, 3, 0, 6},
};

TEST_P(DepthwiseConvolutionOnEveryPath, MakesTheSumsItDocuments) {
  const system::VectorPath path = this->path();
  for (const DepthwiseCase& c : kDepthwiseCases) {
    SCOPED_TRACE(testing::Message() << c.size << " x " << c.size << " x " << c.channels
                                    << ", kernel " << c.kernel << ", stride " << c.stride);
    const std::size_t out = (c.size + c.stride - 1) / c.stride;
    const std::size_t total =
        std::max<std::size_t>((out - 1) * c.stride + c.kernel, c.size) - c.size;
    const DepthwiseGeometry g{.in_h = c.size,
                              .in_w = c.size,
                              .out_h = out,
                              .out_w = out,
                              .channels = c.channels,
                              .kernel_h = c.kernel,
                              .kernel_w = c.kernel,
                              .stride_h = c.stride,
                              .stride_w = c.stride,
                              .pad_top = total / 2,
                              .pad_left = total / 2};
    std::vector<float> input(c.size * c.size * c.channels),
        weights(c.kernel * c.kernel * c.channels), bias(c.channels);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    const DepthwiseConvolution conv(g, weights.data(), bias.data(), c.low, c.high);
    std::vector<float> output(out * out * c.channels + 1, 1234.5f);
    conv.run(input.data(), output.data(), path);
    for (std::size_t oy = 0; oy < out; ++oy) {
      for (std::size_t ox = 0; ox < out; ++ox) {
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
          float acc = bias[ch];
          for (std::size_t kx = 0; kx < c.kernel; ++kx) {
            for (std::size_t ky = 0; ky < c.kernel; ++ky) {
              const auto iy = static_cast<std::ptrdiff_t>(oy * c.stride + ky) -
                              static_cast<std::ptrdiff_t>(g.pad_top);
              const auto ix = static_cast<std::ptrdiff_t>(ox * c.stride + kx) -
                              static_cast<std::ptrdiff_t>(g.pad_left);
              const bool inside = iy >= 0 && ix >= 0 && iy < static_cast<std::ptrdiff_t>(c.size) &&
                                  ix < static_cast<std::ptrdiff_t>(c.size);
              const float x = inside ? input[(static_cast<std::size_t>(iy) * c.size +
                                              static_cast<std::size_t>(ix)) *
                                                 c.channels +
                                             ch]
                                     : 0.0f;
              acc = std::fma(x, weights[(ky * c.kernel + kx) * c.channels + ch], acc);
            }
          }
          ASSERT_EQ(output[(oy * out + ox) * c.channels + ch],
                    std::min(std::max(acc, c.low), c.high))
              << "pixel " << oy << ", " << ox << ", channel " << ch;
        }
      }
    }
    EXPECT_EQ(output.back(), 1234.5f);

    // Finished with an addend, in bands of rows: the same sums, then one addition.
    std::vector<float> addend(out * out * c.channels);
    for (std::size_t i = 0; i < addend.size(); ++i) addend[i] = std::cos(0.91f * i) * 1.7f;
    std::vector<float> added(output.size(), 1234.5f);
    conv.run(input.data(), added.data(), BandFinish{false, addend.data()}, path);
    for (std::size_t i = 0; i < addend.size(); ++i) {
      ASSERT_EQ(added[i], output[i] + addend[i]) << "element " << i;
    }
    EXPECT_EQ(added.back(), 1234.5f);
  }
}

}  // namespace
}  // namespace platform::segmentation
