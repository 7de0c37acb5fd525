#pragma once

// A depthwise convolution run on the host: every channel filtered with its own kernel,
// plus bias, clamped. The sums are the ones XNNPACK's depthwise kernels make, bit for bit:
// from the bias, one fused multiply-add per tap, the taps column by column, a tap outside
// the input reading zero; then the clamp. Its own kernel works on four output pixels at
// once, where XNNPACK's waits on one chain of additions per pixel; with AVX-512, on rows
// of sixteen pixels and one vector of sixteen channels, the 3 x 3 and 5 x 5 kernels' weights
// in registers and each input vector loaded once for all the row's windows that hold it.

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

class DepthwiseConvolution : public RowConvolution<DepthwiseConvolution> {
 public:
  // Its vector paths; every one makes the same sums.
  static constexpr system::VectorPath kPaths[] = {
      system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512,
      system::VectorPath::neon};

  // weights: [kernel_h, kernel_w, channels]; bias: [channels].
  DepthwiseConvolution(const DepthwiseGeometry& geometry, const float* weights, const float* bias,
                       float low, float high);

 private:
  friend class RowConvolution<DepthwiseConvolution>;
  static std::size_t input_channels(const DepthwiseGeometry& g) { return g.channels; }
  static std::size_t output_channels(const DepthwiseGeometry& g) { return g.channels; }
  void run_rows(const DepthwiseGeometry& g, const float* input, float* output,
                system::VectorPath path) const;

  DepthwiseGeometry g_;
  float low_, high_;
  // For each tap in the order of the sums (column by column), its weights per channel.
  kernels::LineFloats weights_;
  kernels::LineFloats bias_;
  std::vector<float> zeros_;  // what a tap outside the input reads
};

}  // namespace platform::segmentation
