#pragma once

// A map times one factor per channel (the scale of a squeeze-and-excitation block), run
// on the host, clamped: each product rounded once, as XNNPACK's multiply makes it. Its
// broadcast loop steps one row of channels at a time, a call per pixel.

#include <cstddef>

#include "platform/segmentation/kernels/kernel_support.h"

namespace platform::segmentation {

// The vector paths of the channel scale; each rounds every product once.
inline constexpr system::VectorPath kChannelScalePaths[] = {
    system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512};

// output[p, c] = clamp(input[p, c] * scale[c]) for `pixels` rows of `channels`, plus
// addend[p, c] where an addend is given (an ADD folded in: one more rounding, after the
// clamp). The addend must not overlap the output.
void scale_channels(const float* input, const float* scale, float* output, std::size_t pixels,
                    std::size_t channels, float low, float high, const float* addend = nullptr);
// The same on `path`, which this CPU must have (system::cpu_has).
void scale_channels(const float* input, const float* scale, float* output, std::size_t pixels,
                    std::size_t channels, float low, float high, const float* addend,
                    system::VectorPath path);

}  // namespace platform::segmentation
