#pragma once

// A map resized bilinearly with half-pixel centres (the decoders' doubling, U-2-Netp's side
// outputs stretched to its input's size), run on the host with the same arithmetic as XNNPACK's:
// along the row first, then between the rows, each step a difference, a product by the weight and a
// sum, rounded apart. XNNPACK reads its four taps through a pointer table, four pointers per pixel.

#include <cstddef>

#include "platform/system/cpu_features.h"

namespace platform::segmentation {

// Its vector paths; on each every step is rounded on its own, as the portable one does.
inline constexpr system::VectorPath kDoublingPaths[] = {
    system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512};

struct ResizeGeometry {
  std::size_t in_h = 0, in_w = 0, out_h = 0, out_w = 0, channels = 0;
};

// output: out_h x out_w pixels of `channels` floats, pixel p at output + p *
// out_pixel_stride (channels or more), from input: [in_h, in_w, channels]; output o of
// `out` samples input (o + 0.5) * in / out - 0.5 (ONNX's linear Resize with
// pytorch_half_pixel, to a size of two pixels or more a side).
void resize_bilinear(const ResizeGeometry& geometry, const float* input, float* output,
                     std::size_t out_pixel_stride);

// The same to twice the size: output [2 * height, 2 * width] from [height, width].
void double_bilinear(const float* input, float* output, std::size_t out_pixel_stride,
                     std::size_t height, std::size_t width, std::size_t channels);

}  // namespace platform::segmentation
