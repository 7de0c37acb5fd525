/*
 * Multiplies interleaved channels by their factors and clamps; a NaN product stays NaN, and output
 * may be the input array itself, as each value is read before it is replaced.
 */
#include "platform/segmentation/channel_scale.h"

#include <algorithm>

namespace platform::segmentation {

void scale_channels(const float* input, const float* scale, float* output, std::size_t pixels,
                    std::size_t channels, float low, float high) {
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* in = input + p * channels;
    float* out = output + p * channels;
    for (std::size_t c = 0; c < channels; ++c) {
      out[c] = std::min(std::max(in[c] * scale[c], low), high);
    }
  }
}

}  // namespace platform::segmentation
