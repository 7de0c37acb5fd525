#include "platform/segmentation/kernels/depthwise_convolution.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/segmentation/kernels/neon/neon_kernels.h"

namespace platform::segmentation {
namespace {

constexpr std::size_t kLanes = 8;
constexpr std::size_t kPixels = 4;  // output pixels of one step of the vector kernel

// Channels [from, channels) of one output pixel, one at a time.
void pixel_portable(const DepthwiseGeometry& g, const float* weights, const float* bias,
                    const float* input, const float* zeros, float low, float high, std::size_t oy,
                    std::size_t ox, std::size_t from, float* out) {
  for (std::size_t c = from; c < g.channels; ++c) {
    float acc = bias[c];
    std::size_t tap = 0;
    for (std::size_t kx = 0; kx < g.kernel_w; ++kx) {
      for (std::size_t ky = 0; ky < g.kernel_h; ++ky, ++tap) {
        const float* src = kernels::tap_source(g, g.channels, input, zeros, oy, ox, ky, kx);
        acc = std::fma(src[c], weights[tap * g.channels + c], acc);
      }
    }
    out[c] = std::min(std::max(acc, low), high);
  }
}

#if PELMORA_X86_PATHS
// Where each tap reads from its window's first pixel, in the order of the sums.
std::vector<std::size_t> tap_offsets(const DepthwiseGeometry& g) {
  std::vector<std::size_t> offsets(g.kernel_h * g.kernel_w);
  for (std::size_t kx = 0, tap = 0; kx < g.kernel_w; ++kx) {
    for (std::size_t ky = 0; ky < g.kernel_h; ++ky, ++tap) {
      offsets[tap] = (ky * g.in_w + kx) * g.channels;
    }
  }
  return offsets;
}

// Four output pixels, vector channels: `s[tap * kPixels + p]` is what pixel p reads at tap.
__attribute__((target("avx2,fma"))) inline void four_pixels(const DepthwiseGeometry& g,
                                                            const float* weights, const float* bias,
                                                            const float* const* s,
                                                            std::size_t vector_channels, __m256 low,
                                                            __m256 high, float* out) {
  const std::size_t taps = g.kernel_h * g.kernel_w;
  for (std::size_t c = 0; c < vector_channels; c += kLanes) {
    const __m256 b = _mm256_loadu_ps(bias + c);
    __m256 a0 = b, a1 = b, a2 = b, a3 = b;
    for (std::size_t tap = 0; tap < taps; ++tap) {
      const __m256 w = _mm256_loadu_ps(weights + tap * g.channels + c);
      const float* const* t = s + tap * kPixels;
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(t[0] + c), w, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(t[1] + c), w, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(t[2] + c), w, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(t[3] + c), w, a3);
    }
    float* o = out + c;
    _mm256_storeu_ps(o, _mm256_min_ps(_mm256_max_ps(a0, low), high));
    _mm256_storeu_ps(o + g.channels, _mm256_min_ps(_mm256_max_ps(a1, low), high));
    _mm256_storeu_ps(o + 2 * g.channels, _mm256_min_ps(_mm256_max_ps(a2, low), high));
    _mm256_storeu_ps(o + 3 * g.channels, _mm256_min_ps(_mm256_max_ps(a3, low), high));
  }
}

__attribute__((target("avx2,fma"))) void run_avx2(const DepthwiseGeometry& g, const float* weights,
                                                  const float* bias, const float* zeros, float low,
                                                  float high, const float* input, float* output) {
  const std::size_t taps = g.kernel_h * g.kernel_w;
  const std::size_t vector_channels = g.channels / kLanes * kLanes;
  const __m256 vlow = _mm256_set1_ps(low), vhigh = _mm256_set1_ps(high);
  std::vector<const float*> sources(taps * kPixels);
  const std::vector<std::size_t> tap_offset = tap_offsets(g);
  const auto [y_first, y_end, x_first, x_end] = kernels::inside_outputs(g);
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    float* row = output + oy * g.out_w * g.channels;
    const bool row_inside = oy >= y_first && oy < y_end;
    std::size_t ox = 0;
    for (; ox + kPixels <= g.out_w; ox += kPixels) {
      if (row_inside && ox >= x_first && ox + kPixels <= x_end) {
        const float* first =
            input +
            ((oy * g.stride_h - g.pad_top) * g.in_w + (ox * g.stride_w - g.pad_left)) * g.channels;
        const std::size_t step = g.stride_w * g.channels;
        for (std::size_t tap = 0; tap < taps; ++tap) {
          const float* t = first + tap_offset[tap];
          for (std::size_t p = 0; p < kPixels; ++p) sources[tap * kPixels + p] = t + p * step;
        }
      } else {
        for (std::size_t kx = 0, tap = 0; kx < g.kernel_w; ++kx) {
          for (std::size_t ky = 0; ky < g.kernel_h; ++ky, ++tap) {
            for (std::size_t p = 0; p < kPixels; ++p) {
              sources[tap * kPixels + p] =
                  kernels::tap_source(g, g.channels, input, zeros, oy, ox + p, ky, kx);
            }
          }
        }
      }
      four_pixels(g, weights, bias, sources.data(), vector_channels, vlow, vhigh,
                  row + ox * g.channels);
      if (vector_channels < g.channels) {
        for (std::size_t p = 0; p < kPixels; ++p) {
          pixel_portable(g, weights, bias, input, zeros, low, high, oy, ox + p, vector_channels,
                         row + (ox + p) * g.channels);
        }
      }
    }
    for (; ox < g.out_w; ++ox) {
      for (std::size_t c = 0; c < vector_channels; c += kLanes) {
        __m256 a = _mm256_loadu_ps(bias + c);
        for (std::size_t kx = 0, tap = 0; kx < g.kernel_w; ++kx) {
          for (std::size_t ky = 0; ky < g.kernel_h; ++ky, ++tap) {
            const float* src = kernels::tap_source(g, g.channels, input, zeros, oy, ox, ky, kx);
            a = _mm256_fmadd_ps(_mm256_loadu_ps(src + c),
                                _mm256_loadu_ps(weights + tap * g.channels + c), a);
          }
        }
        _mm256_storeu_ps(row + ox * g.channels + c, _mm256_min_ps(_mm256_max_ps(a, vlow), vhigh));
      }
      pixel_portable(g, weights, bias, input, zeros, low, high, oy, ox, vector_channels,
                     row + ox * g.channels);
    }
  }
}

// The lanes of the `V` vectors of channels from `c` on that are channels.
template <std::size_t V>
__attribute__((target("avx512f"))) inline void vector_lanes(std::size_t c, std::size_t channels,
                                                            __mmask16* m) {
#pragma GCC unroll 2
  for (std::size_t v = 0; v < V; ++v) {
    const std::size_t from = c + 16 * v;
    m[v] = kernels::first_lanes(from < channels ? std::min<std::size_t>(16, channels - from) : 0);
  }
}

// `R` output pixels side by side inside the input, the first reading from `first` (its
// window's first tap), the next ones `step` floats on: each weight vector loaded serves R
// pixels, and the taps' places are fixed offsets, not looked up per pixel. `V` vectors of
// channels at a time: two where there are that many, so that sixteen chains of sums are
// under way rather than eight.
template <std::size_t R, std::size_t V>
__attribute__((target("avx512f"))) inline void inside_avx512(
    const DepthwiseGeometry& g, const float* weights, const float* bias,
    const std::size_t* tap_offset, const float* first, std::size_t step, std::size_t c_from,
    std::size_t c_end, __m512 low, __m512 high, float* out) {
  const std::size_t taps = g.kernel_h * g.kernel_w;
  for (std::size_t c = c_from; c < c_end; c += 16 * V) {
    __mmask16 m[V];
    vector_lanes<V>(c, g.channels, m);
    __m512 acc[V][R];
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) {
      const __m512 b = _mm512_maskz_loadu_ps(m[v], bias + c + 16 * v);
#pragma GCC unroll 16
      for (std::size_t r = 0; r < R; ++r) acc[v][r] = b;
    }
    for (std::size_t tap = 0; tap < taps; ++tap) {
      const float* t = first + tap_offset[tap] + c;
#pragma GCC unroll 2
      for (std::size_t v = 0; v < V; ++v) {
        const __m512 w = _mm512_maskz_loadu_ps(m[v], weights + tap * g.channels + c + 16 * v);
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r) {
          acc[v][r] =
              _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m[v], t + r * step + 16 * v), w, acc[v][r]);
        }
      }
    }
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) {
#pragma GCC unroll 16
      for (std::size_t r = 0; r < R; ++r) {
        _mm512_mask_storeu_ps(out + r * g.channels + c + 16 * v, m[v],
                              kernels::clamp512(acc[v][r], low, high));
      }
    }
  }
}

// Up to eight output pixels whose taps are looked up: `s[tap * 8 + r]` is what pixel r
// reads at tap, zeros outside the input. Pixels from `count` on repeat the last one and
// are not stored.
template <std::size_t V>
__attribute__((target("avx512f"))) inline void looked_up_avx512(
    const DepthwiseGeometry& g, const float* weights, const float* bias, const float* const* s,
    std::size_t count, std::size_t c_from, std::size_t c_end, __m512 low, __m512 high, float* out) {
  const std::size_t taps = g.kernel_h * g.kernel_w;
  for (std::size_t c = c_from; c < c_end; c += 16 * V) {
    __mmask16 m[V];
    vector_lanes<V>(c, g.channels, m);
    __m512 acc[V][8];
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) {
      const __m512 b = _mm512_maskz_loadu_ps(m[v], bias + c + 16 * v);
#pragma GCC unroll 8
      for (std::size_t r = 0; r < 8; ++r) acc[v][r] = b;
    }
    for (std::size_t tap = 0; tap < taps; ++tap) {
      const float* const* t = s + tap * 8;
#pragma GCC unroll 2
      for (std::size_t v = 0; v < V; ++v) {
        const __m512 w = _mm512_maskz_loadu_ps(m[v], weights + tap * g.channels + c + 16 * v);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < 8; ++r) {
          acc[v][r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m[v], t[r] + c + 16 * v), w, acc[v][r]);
        }
      }
    }
    // Unrolled, so that the sums stay in registers rather than in an array on the stack.
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) {
#pragma GCC unroll 8
      for (std::size_t r = 0; r < 8; ++r) {
        if (r < count) {
          _mm512_mask_storeu_ps(out + r * g.channels + c + 16 * v, m[v],
                                kernels::clamp512(acc[v][r], low, high));
        }
      }
    }
  }
}

__attribute__((target("avx512f"))) void run_avx512(const DepthwiseGeometry& g, const float* weights,
                                                   const float* bias, const float* zeros, float low,
                                                   float high, const float* input, float* output) {
  constexpr std::size_t kStep = 8;  // pixels
  const std::size_t taps = g.kernel_h * g.kernel_w;
  const __m512 vlow = _mm512_set1_ps(low), vhigh = _mm512_set1_ps(high);
  std::vector<const float*> sources(taps * kStep);
  const std::vector<std::size_t> tap_offset = tap_offsets(g);
  const auto [y_first, y_end, x_first, x_end] = kernels::inside_outputs(g);
  const std::size_t step = g.stride_w * g.channels;
  // Channels in pairs of vectors, then the rest one vector at a time.
  const std::size_t pairs = g.channels / 32 * 32;
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    float* row = output + oy * g.out_w * g.channels;
    const bool row_inside = oy >= y_first && oy < y_end;
    for (std::size_t ox = 0; ox < g.out_w; ox += kStep) {
      const std::size_t count = std::min(kStep, g.out_w - ox);
      // A single vector of channels goes sixteen pixels at a time, again for sixteen chains.
      if (row_inside && g.channels <= 16 && ox >= x_first && ox + 2 * kStep <= x_end) {
        const float* first =
            input +
            ((oy * g.stride_h - g.pad_top) * g.in_w + (ox * g.stride_w - g.pad_left)) * g.channels;
        inside_avx512<2 * kStep, 1>(g, weights, bias, tap_offset.data(), first, step, 0, g.channels,
                                    vlow, vhigh, row + ox * g.channels);
        ox += kStep;
        continue;
      }
      if (row_inside && count == kStep && ox >= x_first && ox + kStep <= x_end) {
        const float* first =
            input +
            ((oy * g.stride_h - g.pad_top) * g.in_w + (ox * g.stride_w - g.pad_left)) * g.channels;
        float* out = row + ox * g.channels;
        inside_avx512<kStep, 2>(g, weights, bias, tap_offset.data(), first, step, 0, pairs, vlow,
                                vhigh, out);
        inside_avx512<kStep, 1>(g, weights, bias, tap_offset.data(), first, step, pairs, g.channels,
                                vlow, vhigh, out);
        continue;
      }
      for (std::size_t kx = 0, tap = 0; kx < g.kernel_w; ++kx) {
        for (std::size_t ky = 0; ky < g.kernel_h; ++ky, ++tap) {
          for (std::size_t r = 0; r < kStep; ++r) {
            sources[tap * kStep + r] = kernels::tap_source(g, g.channels, input, zeros, oy,
                                                           ox + std::min(r, count - 1), ky, kx);
          }
        }
      }
      float* out = row + ox * g.channels;
      looked_up_avx512<2>(g, weights, bias, sources.data(), count, 0, pairs, vlow, vhigh, out);
      looked_up_avx512<1>(g, weights, bias, sources.data(), count, pairs, g.channels, vlow, vhigh,
                          out);
    }
  }
}
#endif

}  // namespace

DepthwiseConvolution::DepthwiseConvolution(const DepthwiseGeometry& geometry, const float* weights,
                                           const float* bias, float low, float high)
    : g_(geometry),
      low_(low),
      high_(high),
      bias_(bias, bias + geometry.channels),
      zeros_(geometry.channels + kLanes, 0.0f) {
  weights_.resize(g_.kernel_h * g_.kernel_w * g_.channels);
  std::size_t tap = 0;
  for (std::size_t kx = 0; kx < g_.kernel_w; ++kx) {
    for (std::size_t ky = 0; ky < g_.kernel_h; ++ky, ++tap) {
      std::copy_n(weights + (ky * g_.kernel_w + kx) * g_.channels, g_.channels,
                  weights_.data() + tap * g_.channels);
    }
  }
}

void DepthwiseConvolution::run(const float* input, float* output) const {
  run(input, output, system::best_path(kPaths));
}

void DepthwiseConvolution::run(const float* input, float* output, system::VectorPath path) const {
  run_rows(g_, input, output, path);
}

void DepthwiseConvolution::run(const float* input, float* output, const BandFinish& finish) const {
  run(input, output, finish, system::best_path(kPaths));
}

void DepthwiseConvolution::run(const float* input, float* output, const BandFinish& finish,
                               system::VectorPath path) const {
  if (!finish.any()) {
    run_rows(g_, input, output, path);
    return;
  }
  // A band of output rows is the same convolution of the input rows it reads, with the
  // padding above it only where the band starts above the input: each pixel makes the
  // same sums as in one run of the whole map.
  const std::size_t row_floats = g_.out_w * g_.channels;
  const std::size_t band = std::max<std::size_t>(1, kBandFloats / row_floats);
  for (std::size_t y = 0; y < g_.out_h; y += band) {
    DepthwiseGeometry part = g_;
    part.out_h = std::min(band, g_.out_h - y);
    const std::size_t top = y * g_.stride_h;
    std::size_t skipped = 0;
    if (top >= g_.pad_top) {
      skipped = std::min(top - g_.pad_top, g_.in_h);
      part.pad_top = 0;
    } else {
      part.pad_top = g_.pad_top - top;
    }
    part.in_h = g_.in_h - skipped;
    run_rows(part, input + skipped * g_.in_w * g_.channels, output + y * row_floats, path);
    finish_band(finish, output + y * row_floats, y * row_floats, part.out_h * row_floats, path);
  }
}

void DepthwiseConvolution::run_rows(const DepthwiseGeometry& g, const float* input, float* output,
                                    system::VectorPath path) const {
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::avx512) {
    run_avx512(g, weights_.data(), bias_.data(), zeros_.data(), low_, high_, input, output);
    return;
  }
  if (path == system::VectorPath::avx2) {
    run_avx2(g, weights_.data(), bias_.data(), zeros_.data(), low_, high_, input, output);
    return;
  }
#endif
#if PELMORA_ARM_PATHS
  if (path == system::VectorPath::neon) {
    kernels::neon::depthwise(g, weights_.data(), bias_.data(), zeros_.data(), low_, high_, input,
                             output);
    return;
  }
#endif
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    for (std::size_t ox = 0; ox < g.out_w; ++ox) {
      pixel_portable(g, weights_.data(), bias_.data(), input, zeros_.data(), low_, high_, oy, ox, 0,
                     output + (oy * g.out_w + ox) * g.channels);
    }
  }
}

}  // namespace platform::segmentation
