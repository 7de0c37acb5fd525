/*
 * Turns every input pixel into one whole block of output values with a pointwise convolution, then
 * copies the block's rows to their places in the output. The constructor reorders weights and
 * repeats biases so that the channels of one block row come out next to each other. That lets run
 * move each block row with a single copy, without any sums of its own.
 */
#include "platform/segmentation/block_deconvolution.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace platform::segmentation {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kChunk = 64;  // input pixels converted at a time

// The weights and biases of a 1 x 1 convolution whose outputs are (by, bx, o).
std::vector<float> block_weights(const BlockGeometry& g, const float* weights) {
  const std::size_t blocks = g.block_h * g.block_w;
  std::vector<float> w(blocks * g.channels_out * g.channels_in);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t o = 0; o < g.channels_out; ++o) {
      // With 2 x 2 blocks and 3 output channels, channel 1 at block position 2 moves from row 1 *
      // 4 + 2 = 6 to row 2 * 3 + 1 = 7.
      std::copy_n(weights + (o * blocks + b) * g.channels_in, g.channels_in,
                  w.data() + (b * g.channels_out + o) * g.channels_in);
    }
  }
  return w;
}

std::vector<float> block_bias(const BlockGeometry& g, const float* bias) {
  std::vector<float> b(g.block_h * g.block_w * g.channels_out);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = bias[k % g.channels_out];
  return b;
}

}  // namespace

BlockDeconvolution::BlockDeconvolution(const BlockGeometry& geometry, const float* weights,
                                       const float* bias)
    : g_(geometry),
      pixels_(geometry.channels_in, geometry.block_h * geometry.block_w * geometry.channels_out,
              block_weights(geometry, weights).data(), block_bias(geometry, bias).data(), -kInf,
              kInf) {}

void BlockDeconvolution::run(const float* input, float* output) const {
  const std::size_t per_pixel = pixels_.channels_out();
  const std::size_t out_w = g_.in_w * g_.block_w;
  const std::size_t row_floats = g_.block_w * g_.channels_out;  // of one block row
  std::vector<float> blocks(kChunk * per_pixel);
  for (std::size_t y = 0; y < g_.in_h; ++y) {
    for (std::size_t x0 = 0; x0 < g_.in_w; x0 += kChunk) {
      // The last chunk may be short: 100 input columns give 64 and then 36.
      const std::size_t count = std::min(kChunk, g_.in_w - x0);
      pixels_.run(input + (y * g_.in_w + x0) * g_.channels_in, blocks.data(), count);
      for (std::size_t by = 0; by < g_.block_h; ++by) {
        // With 2 x 2 blocks, y = 3, by = 1 and x0 = 64 start at output row 7, column 128.
        float* row = output + ((y * g_.block_h + by) * out_w + x0 * g_.block_w) * g_.channels_out;
        for (std::size_t p = 0; p < count; ++p) {
          std::copy_n(blocks.data() + p * per_pixel + by * row_floats, row_floats,
                      row + p * row_floats);
        }
      }
    }
  }
}

}  // namespace platform::segmentation
