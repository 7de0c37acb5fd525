#pragma once

// A map times one factor per channel (the scale of a squeeze-and-excitation block), run
// on the host, clamped: each product rounded once, as XNNPACK's multiply makes it. Its
// broadcast loop steps one row of channels at a time, a call per pixel.

#include <cstddef>

#include "platform/segmentation/kernels/kernel_support.h"

namespace platform::segmentation {

// output[p, c] = clamp(input[p, c] * scale[c]) for `pixels` rows of `channels`.
void scale_channels(const float* input, const float* scale, float* output, std::size_t pixels,
                    std::size_t channels, float low, float high);
// The same with the vectors of `path`, which this CPU must run (kernels::runs_here).
void scale_channels(const float* input, const float* scale, float* output, std::size_t pixels,
                    std::size_t channels, float low, float high, kernels::Path path);

}  // namespace platform::segmentation
