// The transposed convolution whose kernel is its stride on every path: each input pixel
// writes its own block, from the bias, one fused multiply-add per input channel.

#include "platform/segmentation/kernels/block_deconvolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

using BlockDeconvolutionOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(BlockDeconvolutionOnEveryPath, BlockDeconvolution::kPaths);

struct BlockCase {
  std::size_t height, width, channels_in, channels_out, block_h, block_w;
};

// Rows longer than the pixels converted at a time, blocks not square, several outputs.
// And a mask doubled in size, whose rows go sixteen pixels at a time: channels past a
// vector of sixteen, rows past a multiple of sixteen pixels.
const BlockCase kBlockCases[] = {
    {3, 70, 16, 1, 2, 2}, {2, 3, 5, 3, 2, 2},   {4, 2, 8, 2, 3, 2},  {1, 1, 1, 1, 1, 1},
    {2, 16, 16, 1, 2, 2}, {3, 40, 20, 1, 2, 2}, {2, 35, 7, 1, 1, 2}, {2, 48, 33, 1, 2, 2},
};

TEST_P(BlockDeconvolutionOnEveryPath, EveryPixelWritesItsOwnBlock) {
  const system::VectorPath path = this->path();
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(testing::Message()
                 << c.height << " x " << c.width << " x " << c.channels_in << " to "
                 << c.channels_out << ", block " << c.block_h << " x " << c.block_w);
    std::vector<float> input(c.height * c.width * c.channels_in),
        weights(c.channels_out * c.block_h * c.block_w * c.channels_in), bias(c.channels_out);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    const BlockDeconvolution deconv(
        {c.height, c.width, c.channels_in, c.channels_out, c.block_h, c.block_w}, weights.data(),
        bias.data());
    const std::size_t out_w = c.width * c.block_w;
    std::vector<float> output(c.height * c.block_h * out_w * c.channels_out + 1, 1234.5f);
    deconv.run(input.data(), output.data(), path);
    for (std::size_t y = 0; y < c.height * c.block_h; ++y) {
      for (std::size_t x = 0; x < out_w; ++x) {
        for (std::size_t o = 0; o < c.channels_out; ++o) {
          // From the bias, one fused multiply-add per input channel in order.
          const float* in =
              input.data() + ((y / c.block_h) * c.width + x / c.block_w) * c.channels_in;
          const float* w =
              weights.data() +
              ((o * c.block_h + y % c.block_h) * c.block_w + x % c.block_w) * c.channels_in;
          float acc = bias[o];
          for (std::size_t k = 0; k < c.channels_in; ++k) acc = std::fma(in[k], w[k], acc);
          ASSERT_EQ(output[(y * out_w + x) * c.channels_out + o], acc) << y << ", " << x;
        }
      }
    }
    EXPECT_EQ(output.back(), 1234.5f);
  }
}

}  // namespace
}  // namespace platform::segmentation
