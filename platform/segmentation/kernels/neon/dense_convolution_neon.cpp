// The dense convolution (the first layer's 3 x 3 over RGB) on NEON: two output pixels at
// a time through every tile, eight chains of sums, their taps looked up once.

#include "platform/system/cpu_features.h"

#if PELMORA_ARM_PATHS

#include <algorithm>
#include <vector>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/segmentation/kernels/neon/neon_kernels.h"
#include "platform/segmentation/kernels/neon/neon_support.h"

namespace platform::segmentation::kernels::neon {
namespace {

// The taps of output pixel (oy, ox), row by row.
void gather(const DenseGeometry& g, const float* input, const float* zeros, std::size_t oy,
            std::size_t ox, const float** taps) {
  for (std::size_t ky = 0, t = 0; ky < g.kernel_h; ++ky) {
    for (std::size_t kx = 0; kx < g.kernel_w; ++kx, ++t) {
      taps[t] = kernels::tap_source(g, g.channels_in, input, zeros, oy, ox, ky, kx);
    }
  }
}

// `P` pixels, pixel i's taps at s[i * taps], through every tile; the results of the first
// `count` stored, pixel i's at out + i * channels_out.
template <std::size_t P>
void pixels_through_tiles(const DenseGeometry& g, const float* packed, std::size_t tile_floats,
                          const float* const* s, std::size_t count, float32x4_t low,
                          float32x4_t high, float* out) {
  const std::size_t taps = g.kernel_h * g.kernel_w;
  for (std::size_t n0 = 0; n0 < g.channels_out; n0 += kTile) {
    const float* tile = packed + (n0 / kTile) * tile_floats;
    const float* w = tile + kTile;
    float32x4_t acc[P][4];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < 4; ++v) {
      const float32x4_t b = vld1q_f32(tile + 4 * v);
#pragma GCC unroll 2
      for (std::size_t i = 0; i < P; ++i) acc[i][v] = b;
    }
    for (std::size_t t = 0; t < taps; ++t) {
      for (std::size_t c = 0; c < g.channels_in; ++c, w += kTile) {
        float32x4_t wk[4];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < 4; ++v) wk[v] = vld1q_f32(w + 4 * v);
#pragma GCC unroll 2
        for (std::size_t i = 0; i < P; ++i) {
          const float32x4_t x = vdupq_n_f32(s[i * taps + t][c]);
#pragma GCC unroll 4
          for (std::size_t v = 0; v < 4; ++v) acc[i][v] = vfmaq_f32(acc[i][v], x, wk[v]);
        }
      }
    }
    const std::size_t width = std::min(kTile, g.channels_out - n0);
    for (std::size_t i = 0; i < count; ++i) {
      store_tile(out + i * g.channels_out + n0, acc[i], width, low, high);
    }
  }
}

}  // namespace

void dense(const DenseGeometry& g, const float* packed, const float* zeros, float low, float high,
           const float* input, float* output) {
  constexpr std::size_t kPixels = 2;
  const std::size_t taps = g.kernel_h * g.kernel_w;
  const std::size_t tile_floats = kTile * (taps * g.channels_in + 1);
  const float32x4_t vlow = vdupq_n_f32(low), vhigh = vdupq_n_f32(high);
  std::vector<const float*> sources(kPixels * taps);
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    float* row = output + oy * g.out_w * g.channels_out;
    for (std::size_t ox = 0; ox < g.out_w; ox += kPixels) {
      // A pixel past the end of the row repeats the last one; its results are not stored.
      const std::size_t count = std::min(kPixels, g.out_w - ox);
      for (std::size_t i = 0; i < kPixels; ++i) {
        gather(g, input, zeros, oy, ox + std::min(i, count - 1), sources.data() + i * taps);
      }
      pixels_through_tiles<kPixels>(g, packed, tile_floats, sources.data(), count, vlow, vhigh,
                                    row + ox * g.channels_out);
    }
  }
}

}  // namespace platform::segmentation::kernels::neon

#endif
