#pragma once

// A convolution with a kernel larger than 1 x 1 run on the host, as the first layer of a
// network has it (3 x 3 over RGB): the sums are the ones XNNPACK's indirect matrix
// kernels make, bit for bit: from the bias, one fused multiply-add per tap and input
// channel, the taps row by row, a tap outside the input reading zero; then the clamp.

#include <cstddef>
#include <vector>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/segmentation/kernels/output_band.h"

namespace platform::segmentation {

struct DenseGeometry {
  std::size_t in_h = 0, in_w = 0, out_h = 0, out_w = 0, channels_in = 0, channels_out = 0;
  std::size_t kernel_h = 0, kernel_w = 0, stride_h = 1, stride_w = 1;
  std::size_t pad_top = 0, pad_left = 0;
};

class DenseConvolution : public RowConvolution<DenseConvolution> {
 public:
  // Its vector paths; every one makes the same sums.
  static constexpr system::VectorPath kPaths[] = {
      system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512,
      system::VectorPath::neon};

  // weights: [channels_out, kernel_h, kernel_w, channels_in]; bias: [channels_out].
  DenseConvolution(const DenseGeometry& geometry, const float* weights, const float* bias,
                   float low, float high);

 private:
  friend class RowConvolution<DenseConvolution>;
  static std::size_t input_channels(const DenseGeometry& g) { return g.channels_in; }
  static std::size_t output_channels(const DenseGeometry& g) { return g.channels_out; }
  void run_rows(const DenseGeometry& g, const float* input, float* output,
                system::VectorPath path) const;

  DenseGeometry g_;
  float low_, high_;
  // Tiles of 16 output channels, the last one padded with zeros: for each tile its 16
  // biases, then for each tap and input channel its 16 weights.
  kernels::LineFloats packed_;
  std::vector<float> zeros_;  // what a tap outside the input reads
};

}  // namespace platform::segmentation
