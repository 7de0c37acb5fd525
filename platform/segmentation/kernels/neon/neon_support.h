#pragma once

// Pieces that the NEON kernels share.

#include <arm_neon.h>

#include <algorithm>
#include <cstddef>

namespace platform::segmentation::kernels::neon {

inline constexpr std::size_t kTile = 16;  // outputs of a packed tile: four vectors

// min(max(v, low), high), as the x86 kernels clamp.
inline float32x4_t clamp(float32x4_t v, float32x4_t low, float32x4_t high) {
  return vminq_f32(vmaxq_f32(v, low), high);
}

// Stores the four vectors of a tile clamped, or their first `width` floats.
inline void store_tile(float* out, const float32x4_t* tile, std::size_t width, float32x4_t low,
                       float32x4_t high) {
  if (width == kTile) {
    for (std::size_t v = 0; v < 4; ++v) vst1q_f32(out + 4 * v, clamp(tile[v], low, high));
    return;
  }
  float tmp[kTile];
  for (std::size_t v = 0; v < 4; ++v) vst1q_f32(tmp + 4 * v, clamp(tile[v], low, high));
  std::copy(tmp, tmp + width, out);
}

}  // namespace platform::segmentation::kernels::neon
