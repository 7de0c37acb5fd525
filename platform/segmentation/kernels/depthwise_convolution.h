#pragma once

// A depthwise convolution run on the host: every channel filtered with its own kernel,
// plus bias, clamped. The sums are the ones XNNPACK's depthwise kernels make, bit for bit:
// from the bias, one fused multiply-add per tap, the taps column by column, a tap outside
// the input reading zero; then the clamp. Its own kernel works on four output pixels at
// once (with AVX-512, eight pixels and two vectors of sixteen channels, or sixteen pixels
// of a single vector, the last vector masked), where XNNPACK's waits on one chain of
// additions per pixel.

#include <cstddef>
#include <vector>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/segmentation/kernels/output_band.h"

namespace platform::segmentation {

struct DepthwiseGeometry {
  std::size_t in_h = 0, in_w = 0, out_h = 0, out_w = 0, channels = 0;
  std::size_t kernel_h = 0, kernel_w = 0, stride_h = 1, stride_w = 1;
  std::size_t pad_top = 0, pad_left = 0;
};

class DepthwiseConvolution {
 public:
  // Its vector paths; every one makes the same sums.
  static constexpr system::VectorPath kPaths[] = {
      system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512,
      system::VectorPath::neon};

  // weights: [kernel_h, kernel_w, channels]; bias: [channels].
  DepthwiseConvolution(const DepthwiseGeometry& geometry, const float* weights, const float* bias,
                       float low, float high);

  // output: [out_h, out_w, channels] from input: [in_h, in_w, channels]; no overlap.
  void run(const float* input, float* output) const;
  // The same on `path`, which this CPU must have (system::cpu_has).
  void run(const float* input, float* output, system::VectorPath path) const;
  // The same, each band of a few rows finished (output_band.h) as soon as it is made; the
  // addend is [out_h, out_w, channels].
  void run(const float* input, float* output, const BandFinish& finish) const;
  void run(const float* input, float* output, const BandFinish& finish,
           system::VectorPath path) const;

 private:
  DepthwiseGeometry g_;
  float low_, high_;
  // For each tap in the order of the sums (column by column), its weights per channel.
  void run_rows(const DepthwiseGeometry& g, const float* input, float* output,
                system::VectorPath path) const;

  kernels::LineFloats weights_;
  kernels::LineFloats bias_;
  std::vector<float> zeros_;  // what a tap outside the input reads
};

}  // namespace platform::segmentation
