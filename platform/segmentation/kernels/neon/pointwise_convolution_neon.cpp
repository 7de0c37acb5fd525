// The 1 x 1 convolution on NEON: four pixels through every tile, sixteen sums in
// registers, each weight vector loaded serving four pixels.

#include "platform/system/cpu_features.h"

#if PELMORA_ARM_PATHS

#include <algorithm>

#include "platform/segmentation/kernels/neon/neon_kernels.h"
#include "platform/segmentation/kernels/neon/neon_support.h"

namespace platform::segmentation::kernels::neon {
namespace {

// `R` pixels from `x` through every tile.
template <std::size_t R>
inline void pixels_through_tiles(const float* packed, std::size_t tile_floats, std::size_t k_count,
                                 std::size_t n_count, const float* x, float* out, float32x4_t low,
                                 float32x4_t high) {
  for (std::size_t n0 = 0; n0 < n_count; n0 += kTile) {
    const float* tile = packed + (n0 / kTile) * tile_floats;
    const float* w = tile + kTile;
    float32x4_t acc[R][4];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < 4; ++v) {
      const float32x4_t b = vld1q_f32(tile + 4 * v);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) acc[r][v] = b;
    }
    for (std::size_t k = 0; k < k_count; ++k, w += kTile) {
      float32x4_t wk[4];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < 4; ++v) wk[v] = vld1q_f32(w + 4 * v);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) {
        const float32x4_t xk = vdupq_n_f32(x[r * k_count + k]);
#pragma GCC unroll 4
        for (std::size_t v = 0; v < 4; ++v) acc[r][v] = vfmaq_f32(acc[r][v], xk, wk[v]);
      }
    }
    const std::size_t width = std::min(kTile, n_count - n0);
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
      store_tile(out + r * n_count + n0, acc[r], width, low, high);
  }
}

}  // namespace

void pointwise(const float* packed, std::size_t tile_floats, std::size_t channels_in,
               std::size_t channels_out, float low, float high, const float* input, float* output,
               std::size_t pixels) {
  constexpr std::size_t kRows = 4;
  const float32x4_t vlow = vdupq_n_f32(low), vhigh = vdupq_n_f32(high);
  std::size_t p = 0;
  for (; p + kRows <= pixels; p += kRows) {
    pixels_through_tiles<kRows>(packed, tile_floats, channels_in, channels_out,
                                input + p * channels_in, output + p * channels_out, vlow, vhigh);
  }
  for (; p < pixels; ++p) {
    pixels_through_tiles<1>(packed, tile_floats, channels_in, channels_out, input + p * channels_in,
                            output + p * channels_out, vlow, vhigh);
  }
}

}  // namespace platform::segmentation::kernels::neon

#endif
