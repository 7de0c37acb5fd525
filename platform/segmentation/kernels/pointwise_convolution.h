#pragma once

// A 1 x 1 convolution run on the host: every pixel's channels times a matrix, plus bias,
// clamped. The sums are the ones XNNPACK's matrix kernels make, bit for bit: from the
// bias, one fused multiply-add per input channel in order, then the clamp. Its own kernel
// keeps the sixteen accumulators of four pixels in registers, where the packaged
// XNNPACK build spills one of them on every step; with AVX-512, eight pixels and 32
// outputs, one vector of sixteen per tile.

#include <cstddef>
#include <vector>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/segmentation/kernels/output_band.h"

namespace platform::segmentation {

class PointwiseConvolution {
 public:
  // Its vector paths; every one makes the same sums.
  static constexpr system::VectorPath kPaths[] = {
      system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512,
      system::VectorPath::neon};

  // weights: [channels_out, channels_in]; bias: [channels_out].
  PointwiseConvolution(std::size_t channels_in, std::size_t channels_out, const float* weights,
                       const float* bias, float low, float high);

  std::size_t channels_in() const { return channels_in_; }
  std::size_t channels_out() const { return channels_out_; }

  // output: [pixels, channels_out] from input: [pixels, channels_in]; they must not overlap.
  void run(const float* input, float* output, std::size_t pixels) const;
  // The same on `path`, which this CPU must have (system::cpu_has).
  void run(const float* input, float* output, std::size_t pixels, system::VectorPath path) const;
  // The same, each band of a few pixels finished (output_band.h) as soon as it is made; the
  // addend is [pixels, channels_out].
  void run(const float* input, float* output, std::size_t pixels, const BandFinish& finish) const;
  void run(const float* input, float* output, std::size_t pixels, const BandFinish& finish,
           system::VectorPath path) const;

 private:
  std::size_t channels_in_, channels_out_;
  float low_, high_;
  // Tiles of 16 output channels, the last one padded with zeros: for each tile its 16
  // biases, then for each input channel its 16 weights.
  kernels::LineFloats packed_;
};

}  // namespace platform::segmentation
