#pragma once

// A transposed convolution whose kernel equals its stride, run on the host: every input
// pixel writes its own kernel-sized block of the output, a 1 x 1 convolution of its
// channels (pointwise_convolution.h, the sums in that order) scattered over the block.
// XNNPACK makes it a matrix product per block position, one column per output channel,
// which wastes most of each tile when the output has one channel, as a mask has; with
// AVX-512 such a block of a mask is made across sixteen pixels at a time instead.

#include <cstddef>
#include <vector>

#include "platform/segmentation/kernels/pointwise_convolution.h"

namespace platform::segmentation {

struct BlockGeometry {
  std::size_t in_h = 0, in_w = 0, channels_in = 0, channels_out = 0;
  std::size_t block_h = 0, block_w = 0;  // kernel and stride
};

class BlockDeconvolution {
 public:
  // Its vector paths; every one makes the same sums.
  static constexpr system::VectorPath kPaths[] = {
      system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512};

  // weights: [channels_out, block_h, block_w, channels_in]; bias: [channels_out].
  BlockDeconvolution(const BlockGeometry& geometry, const float* weights, const float* bias);

  // output: [in_h * block_h, in_w * block_w, channels_out] from input:
  // [in_h, in_w, channels_in]; no overlap.
  void run(const float* input, float* output) const;
  // The same on `path`, which this CPU must have (system::cpu_has).
  void run(const float* input, float* output, system::VectorPath path) const;

 private:
  BlockGeometry g_;
  // Output k of a pixel is channel k % channels_out of block position k / channels_out.
  PointwiseConvolution pixels_;
  // With one output channel and blocks two wide, one or two high (a mask doubled in
  // size): for each input channel the weights of the block's outputs, and their biases,
  // for the AVX-512 kernel that works across pixels; empty otherwise.
  std::vector<float> by_channel_;
  std::vector<float> bias_;
};

}  // namespace platform::segmentation
