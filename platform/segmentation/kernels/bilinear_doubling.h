#pragma once

// A map doubled in size bilinearly with half-pixel centres (the decoder's upsampling),
// run on the host with the same arithmetic as XNNPACK's: along the row first, then
// between the rows, each step a difference, a product by the weight and a sum, rounded
// apart. XNNPACK reads its four taps through a pointer table, four pointers per pixel.

#include <cstddef>

#include "platform/system/cpu_features.h"

namespace platform::segmentation {

// Its vector paths; on each every step is rounded on its own, as the portable one does.
inline constexpr system::VectorPath kDoublingPaths[] = {
    system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512};

// output: [2 * height, 2 * width] pixels of `channels` floats, pixel p at output + p *
// out_pixel_stride (channels or more), from input: [height, width, channels].
void double_bilinear(const float* input, float* output, std::size_t out_pixel_stride,
                     std::size_t height, std::size_t width, std::size_t channels);

}  // namespace platform::segmentation
