// The depthwise convolution on NEON: one output pixel at a time, its taps looked up once,
// sixteen channels (four chains of sums) at a time, then four, then one.

#include "platform/system/cpu_features.h"

#if PELMORA_ARM_PATHS

#include <cmath>
#include <vector>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/segmentation/kernels/neon/neon_kernels.h"
#include "platform/segmentation/kernels/neon/neon_support.h"

namespace platform::segmentation::kernels::neon {
namespace {

// Channels [c, c + 4 V) of one pixel whose taps read from `s`.
template <std::size_t V>
inline void channels(const float* weights, const float* bias, const float* const* s,
                     std::size_t taps, std::size_t stride, std::size_t c, float32x4_t low,
                     float32x4_t high, float* out) {
  float32x4_t acc[V];
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) acc[v] = vld1q_f32(bias + c + 4 * v);
  for (std::size_t tap = 0; tap < taps; ++tap) {
    const float* w = weights + tap * stride + c;
    const float* x = s[tap] + c;
#pragma GCC unroll 4
    for (std::size_t v = 0; v < V; ++v) {
      acc[v] = vfmaq_f32(acc[v], vld1q_f32(x + 4 * v), vld1q_f32(w + 4 * v));
    }
  }
#pragma GCC unroll 4
  for (std::size_t v = 0; v < V; ++v) vst1q_f32(out + c + 4 * v, clamp(acc[v], low, high));
}

}  // namespace

void depthwise(const DepthwiseGeometry& g, const float* weights, const float* bias,
               const float* zeros, float low, float high, const float* input, float* output) {
  const std::size_t taps = g.kernel_h * g.kernel_w;
  const float32x4_t vlow = vdupq_n_f32(low), vhigh = vdupq_n_f32(high);
  std::vector<const float*> sources(taps);
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    for (std::size_t ox = 0; ox < g.out_w; ++ox) {
      for (std::size_t kx = 0, tap = 0; kx < g.kernel_w; ++kx) {
        for (std::size_t ky = 0; ky < g.kernel_h; ++ky, ++tap) {
          sources[tap] = kernels::tap_source(g, g.channels, input, zeros, oy, ox, ky, kx);
        }
      }
      float* out = output + (oy * g.out_w + ox) * g.channels;
      std::size_t c = 0;
      for (; c + 16 <= g.channels; c += 16) {
        channels<4>(weights, bias, sources.data(), taps, g.channels, c, vlow, vhigh, out);
      }
      for (; c + 4 <= g.channels; c += 4) {
        channels<1>(weights, bias, sources.data(), taps, g.channels, c, vlow, vhigh, out);
      }
      for (; c < g.channels; ++c) {
        float acc = bias[c];
        for (std::size_t tap = 0; tap < taps; ++tap) {
          acc = std::fma(sources[tap][c], weights[tap * g.channels + c], acc);
        }
        out[c] = std::min(std::max(acc, low), high);
      }
    }
  }
}

}  // namespace platform::segmentation::kernels::neon

#endif
