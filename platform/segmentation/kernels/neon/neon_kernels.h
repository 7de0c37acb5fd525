#pragma once

// The arm64 (NEON) paths of the convolution kernels, on the weights as each kernel packs
// them. Each makes its kernel's sums in its order, a fused multiply-add at a time, so its
// results are the portable path's bits. Built where PELMORA_ARM_PATHS is 1.

#include <cstddef>

#include "platform/segmentation/kernels/dense_convolution.h"
#include "platform/segmentation/kernels/depthwise_convolution.h"

namespace platform::segmentation::kernels::neon {

// PointwiseConvolution: `packed` holds tiles of 16 outputs of `tile_floats` floats each,
// the 16 biases, then 16 weights for each input channel.
void pointwise(const float* packed, std::size_t tile_floats, std::size_t channels_in,
               std::size_t channels_out, float low, float high, const float* input, float* output,
               std::size_t pixels);

// DepthwiseConvolution: `weights` holds each tap's weights per channel, the taps column by
// column; `zeros` at least `channels` zeros, what a tap outside the input reads.
void depthwise(const DepthwiseGeometry& g, const float* weights, const float* bias,
               const float* zeros, float low, float high, const float* input, float* output);

// DenseConvolution: `packed` holds tiles of 16 outputs, the 16 biases, then 16 weights for
// each tap (row by row) and input channel.
void dense(const DenseGeometry& g, const float* packed, const float* zeros, float low, float high,
           const float* input, float* output);

}  // namespace platform::segmentation::kernels::neon
