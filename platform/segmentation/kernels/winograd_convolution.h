#pragma once

// A 3 x 3 convolution of stride 1 whose padding equals its dilation d (the size is kept), by
// Winograd's F(2 x 2, 3 x 3): each tile of 2 x 2 outputs is made from 4 x 4 inputs with 16
// products per input and output channel instead of 36. A dilated convolution is d x d
// interleaved undilated ones, so a tile's outputs and inputs lie d pixels apart; inputs
// outside the map read zero.
//
// The sums, the same bits on every path (the file is built without contraction: each
// product and each sum is rounded on its own):
//  - the weights of each input and output channel, G g G^T, are made once in double and
//    rounded to float;
//  - a tile's inputs d (4 x 4, per channel) become B^T d B: each column (x0, x1, x2, x3),
//    top to bottom, becomes (x0 - x2, x1 + x2, x2 - x1, x1 - x3), then each row of that
//    the same way;
//  - for each of the 16 transformed positions and output channel, the products of input
//    and weight summed from zero in the order of the input channels;
//  - the 4 x 4 sums m become A^T m A: each column (x0, x1, x2, x3) becomes
//    ((x0 + x1) + x2, (x1 - x2) - x3), then each row of that the same way; then the bias
//    is added, the result clamped to [low, high], and the addend, if any, added.
// Against float64 sums of the direct convolution an output differs by a few roundings of
// its largest terms: by at most 1e-5 times the sum of |bias|, |addend| and every |x w| of
// its window in the tests' cases. Over U-2-Netp the output moves by at most 4e-5, and the
// devset's figures not at four decimals.

#include <cstddef>
#include <span>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/system/cpu_features.h"

namespace platform::segmentation {

struct WinogradGeometry {
  std::size_t height = 0, width = 0, channels_in = 0, channels_out = 0, dilation = 1;
};

// An addend of the output's size, pixel p at data + p * pixel_stride.
struct StridedAddend {
  const float* data = nullptr;
  std::size_t pixel_stride = 0;
};

// Some of the input's channels, in a map of their own: pixel p's at data + p * pixel_stride.
// The input of a run may be several, whose channels in turn make its channels_in: a
// concatenation read where its parts are, never made. Each channel's transform is the
// same wherever it comes from, so the sums are those of the joined map.
struct ChannelSegment {
  const float* data = nullptr;
  std::size_t pixel_stride = 0;
  std::size_t channels = 0;
};

class WinogradConvolution {
 public:
  // Its vector paths; every one makes the same sums. On arm64 the portable path is already
  // in NEON vectors, and the neon path is the same code with more tiles a step.
  static constexpr system::VectorPath kPaths[] = {
      system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512,
      system::VectorPath::neon};

  // weights: [channels_out, 3, 3, channels_in]; bias: [channels_out].
  WinogradConvolution(const WinogradGeometry& geometry, const float* weights, const float* bias,
                      float low, float high);

  // input: height x width pixels of channels_in floats, pixel p at input + p * in_pixel_stride;
  // output: the same map size, channels_out floats a pixel at output + p * out_pixel_stride.
  // The output overlaps neither the input nor the addend. `path` must be one this CPU has.
  void run(const float* input, std::size_t in_pixel_stride, float* output,
           std::size_t out_pixel_stride, system::VectorPath path) const;
  void run(const float* input, std::size_t in_pixel_stride, float* output,
           std::size_t out_pixel_stride, const StridedAddend& addend,
           system::VectorPath path) const;
  // On the best path of this CPU.
  void run(const float* input, std::size_t in_pixel_stride, float* output,
           std::size_t out_pixel_stride, const StridedAddend& addend = {}) const;
  // The input in segments whose channels add up to channels_in; none overlaps the output.
  void run(std::span<const ChannelSegment> input, float* output, std::size_t out_pixel_stride,
           const StridedAddend& addend, system::VectorPath path) const;
  void run(std::span<const ChannelSegment> input, float* output, std::size_t out_pixel_stride,
           const StridedAddend& addend = {}) const;

  const WinogradGeometry& geometry() const { return g_; }

 private:
  WinogradGeometry g_;
  float low_, high_;
  std::size_t out_floats_;  // channels_out rounded up to 16
  // For each of the 16 positions, for each input channel, out_floats_ weights (zero past
  // channels_out); then the biases, out_floats_ of them.
  kernels::LineFloats packed_;
};

}  // namespace platform::segmentation
