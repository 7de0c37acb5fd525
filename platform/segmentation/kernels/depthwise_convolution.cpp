/*
 * Computes a depthwise convolution with a scalar loop, with AVX2 and AVX-512 kernels, or through
 * the NEON kernel, chosen by the path given to run_rows. The constructor copies the weights into
 * column-by-column tap order, and the kernels here walk the taps in that same order, which is what
 * makes their rounding agree. The AVX2 code gathers a source pointer per tap and pixel, then
 * leaves the channels that do not fill a vector to the scalar loop. The AVX-512 code handles 3 x 3
 * and 5 x 5 kernels of stride 1 or 2 with masks for leftover channels and outside taps, and passes
 * other shapes to the AVX2 code.
 */
#include "platform/segmentation/kernels/depthwise_convolution.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/segmentation/kernels/neon/neon_kernels.h"

namespace platform::segmentation {
namespace {

// Floats in one 256-bit vector, and so the channel step of the AVX2 code.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kPixels = 4;  // output pixels of one step of the vector kernel

// Channels [from, channels) of one output pixel, one at a time.
void pixel_portable(const DepthwiseGeometry& g, const float* weights, const float* bias,
                    const float* input, const float* zeros, float low, float high, std::size_t oy,
                    std::size_t ox, std::size_t from, float* out) {
  for (std::size_t c = from; c < g.channels; ++c) {
    float acc = bias[c];
    // `tap` counts with columns outside and rows inside, matching the order the constructor gives
    // the weights. Swapping the two loops would pair inputs with the wrong weights.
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
  // With in_w 10, 8 channels and a 3 x 3 kernel, tap 1 is one row down at offset 80, and tap 3 is
  // the top of the second column at offset 8. The offsets hold for any window that lies wholly
  // inside the input.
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
  // `vector_channels` must be a multiple of kLanes, since each turn loads and stores a full
  // vector.
  for (std::size_t c = 0; c < vector_channels; c += kLanes) {
    const __m256 b = _mm256_loadu_ps(bias + c);
    // Four separate accumulators, one per pixel, so that a multiply-add for one pixel need not
    // wait for the result of another.
    __m256 a0 = b, a1 = b, a2 = b, a3 = b;
    for (std::size_t tap = 0; tap < taps; ++tap) {
      const __m256 w = _mm256_loadu_ps(weights + tap * g.channels + c);
      const float* const* t = s + tap * kPixels;
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(t[0] + c), w, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(t[1] + c), w, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(t[2] + c), w, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(t[3] + c), w, a3);
    }
    // The four pixels are neighbours in one output row, so their results lie g.channels floats
    // apart.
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
  // Channels rounded down to whole vectors: with 20 channels, 16 go through the vector code and
  // the last 4 through pixel_portable. Below 8 channels this is 0 and the scalar loop does
  // everything.
  const std::size_t vector_channels = g.channels / kLanes * kLanes;
  const __m256 vlow = _mm256_set1_ps(low), vhigh = _mm256_set1_ps(high);
  // Scratch table refilled for each step of four pixels, so it is allocated once per call rather
  // than once per step.
  std::vector<const float*> sources(taps * kPixels);
  const std::vector<std::size_t> tap_offset = tap_offsets(g);
  const auto [y_first, y_end, x_first, x_end] = kernels::inside_outputs(g);
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    float* row = output + oy * g.out_w * g.channels;
    const bool row_inside = oy >= y_first && oy < y_end;
    std::size_t ox = 0;
    for (; ox + kPixels <= g.out_w; ox += kPixels) {
      // All four windows must be inside, hence the check on the end of the step and not just on
      // its first pixel. The unsigned subtractions of the padding below rely on this test having
      // passed.
      if (row_inside && ox >= x_first && ox + kPixels <= x_end) {
        const float* first =
            input +
            ((oy * g.stride_h - g.pad_top) * g.in_w + (ox * g.stride_w - g.pad_left)) * g.channels;
        // Neighbouring output pixels read the same tap stride_w input pixels apart, so one address
        // per tap yields all four pointers.
        const std::size_t step = g.stride_w * g.channels;
        for (std::size_t tap = 0; tap < taps; ++tap) {
          const float* t = first + tap_offset[tap];
          for (std::size_t p = 0; p < kPixels; ++p) sources[tap * kPixels + p] = t + p * step;
        }
      } else {
        // At least one window may cross an edge, so every tap of every pixel is looked up on its
        // own, and `zeros` stands in where it falls outside.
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
      // The vector code wrote only the first `vector_channels` channels of each pixel; the rest
      // are filled in here with the same order of sums.
      if (vector_channels < g.channels) {
        for (std::size_t p = 0; p < kPixels; ++p) {
          pixel_portable(g, weights, bias, input, zeros, low, high, oy, ox + p, vector_channels,
                         row + (ox + p) * g.channels);
        }
      }
    }
    // Up to three pixels remain when out_w is not a multiple of four. They are done singly, still
    // eight channels at a time, with the leftover channels going to pixel_portable.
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

// `R` output pixels of one row, one vector of channels from `c`, for a KH x KW kernel of
// stride S: the kernel's weights stay in registers, and each input vector loaded serves
// every pixel whose window holds it. The window's columns are swept left to right, each
// from top to bottom, so that each pixel's sum still takes its taps column by column.
// `iy0`, `ix0`: the input pixel of the first window's first tap. With `kEdge`, a tap
// outside the input reads zero, as a masked load of no lanes gives it.
template <std::size_t KH, std::size_t KW, std::size_t S, std::size_t R, bool kEdge>
__attribute__((target("avx512f"))) inline void row_avx512(const DepthwiseGeometry& g,
                                                          const float* weights, const float* bias,
                                                          const float* input, std::ptrdiff_t iy0,
                                                          std::ptrdiff_t ix0, std::size_t c,
                                                          std::size_t count, __m512 low,
                                                          __m512 high, float* out) {
  // Input columns covered by all R windows together: 16 windows of a 3-wide kernel at stride 1
  // span 18, and of a 5-wide kernel at stride 2 span 35.
  constexpr std::size_t kColumns = S * (R - 1) + KW;
  const auto in_h = static_cast<std::ptrdiff_t>(g.in_h);
  const auto in_w = static_cast<std::ptrdiff_t>(g.in_w);
  const auto channels = static_cast<std::ptrdiff_t>(g.channels);
  // Lanes that hold real channels. With 20 channels and c at 16 only four are set, so neither the
  // loads nor the stores touch memory beyond the pixel's own channels.
  const __mmask16 m = kernels::first_lanes(std::min<std::size_t>(16, g.channels - c));
  __m512 w[KW][KH];
#pragma GCC unroll 5
  for (std::size_t kx = 0; kx < KW; ++kx) {
#pragma GCC unroll 5
    for (std::size_t ky = 0; ky < KH; ++ky) {
      w[kx][ky] = _mm512_maskz_loadu_ps(m, weights + (kx * KH + ky) * g.channels + c);
    }
  }
  __m512 acc[R];
  const __m512 b = _mm512_maskz_loadu_ps(m, bias + c);
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r) acc[r] = b;
  const float* rows[KH];
  __mmask16 row_lanes[KH];
#pragma GCC unroll 5
  for (std::size_t ky = 0; ky < KH; ++ky) {
    const std::ptrdiff_t iy = iy0 + static_cast<std::ptrdiff_t>(ky);
    const bool inside = !kEdge || (iy >= 0 && iy < in_h);
    // A row outside the input gets an empty mask, so its loads read no memory and give zeros. Its
    // pointer is set to `input` so that no address outside the buffer is formed.
    row_lanes[ky] = inside ? m : 0;
    rows[ky] = inside ? input + iy * in_w * channels + static_cast<std::ptrdiff_t>(c) : input;
  }
#pragma GCC unroll 40
  for (std::size_t j = 0; j < kColumns; ++j) {
    const std::ptrdiff_t ix = ix0 + static_cast<std::ptrdiff_t>(j);
    const bool inside = !kEdge || (ix >= 0 && ix < in_w);
#pragma GCC unroll 5
    for (std::size_t ky = 0; ky < KH; ++ky) {
      const __m512 v = _mm512_maskz_loadu_ps(inside ? row_lanes[ky] : __mmask16{0},
                                             inside ? rows[ky] + ix * channels : rows[ky]);
#pragma GCC unroll 5
      for (std::size_t kx = 0; kx < KW; ++kx) {
        // Column j is tap kx of window r exactly when r * S + kx equals j. With S 2 and KW 3,
        // column 4 is tap 0 of window 2 and tap 2 of window 1, while kx 1 matches none. The first
        // comparison must stay first, because it keeps the unsigned j - kx from wrapping.
        if (j >= kx && (j - kx) % S == 0 && (j - kx) / S < R) {
          acc[(j - kx) / S] = _mm512_fmadd_ps(v, w[kx][ky], acc[(j - kx) / S]);
        }
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r) {
    // All R sums are computed even when the row has fewer pixels left; only the first `count` are
    // stored, so the surplus cannot spill into the next row or past the map.
    if (r < count) {
      _mm512_mask_storeu_ps(out + r * g.channels + c, m, kernels::clamp512(acc[r], low, high));
    }
  }
}

// A whole map by rows of `R` pixels (row_avx512), the taps checked against the input's
// edges only where a row's windows reach past them.
template <std::size_t KH, std::size_t KW, std::size_t S, std::size_t R>
__attribute__((target("avx512f"))) void rows_avx512(const DepthwiseGeometry& g,
                                                    const float* weights, const float* bias,
                                                    float low, float high, const float* input,
                                                    float* output) {
  constexpr std::size_t kColumns = S * (R - 1) + KW;
  const __m512 vlow = _mm512_set1_ps(low), vhigh = _mm512_set1_ps(high);
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    const std::ptrdiff_t iy0 =
        static_cast<std::ptrdiff_t>(oy * S) - static_cast<std::ptrdiff_t>(g.pad_top);
    // True when every kernel row of this output row's windows lies in the input; it is the same
    // for all steps along the row.
    const bool rows_inside =
        iy0 >= 0 && iy0 + static_cast<std::ptrdiff_t>(KH) <= static_cast<std::ptrdiff_t>(g.in_h);
    for (std::size_t ox = 0; ox < g.out_w; ox += R) {
      // A row of 35 pixels is done as 16, 16 and 3.
      const std::size_t count = std::min(R, g.out_w - ox);
      const std::ptrdiff_t ix0 =
          static_cast<std::ptrdiff_t>(ox * S) - static_cast<std::ptrdiff_t>(g.pad_left);
      // The span tested is that of all R windows, including those a short last step does not
      // store, because row_avx512 loads their columns too. Such a step may take the edge variant
      // although its stored pixels need no padding; the sums are the same.
      const bool inside =
          rows_inside && ix0 >= 0 &&
          ix0 + static_cast<std::ptrdiff_t>(kColumns) <= static_cast<std::ptrdiff_t>(g.in_w);
      float* out = output + (oy * g.out_w + ox) * g.channels;
      for (std::size_t c = 0; c < g.channels; c += 16) {
        if (inside) {
          row_avx512<KH, KW, S, R, false>(g, weights, bias, input, iy0, ix0, c, count, vlow, vhigh,
                                          out);
        } else {
          row_avx512<KH, KW, S, R, true>(g, weights, bias, input, iy0, ix0, c, count, vlow, vhigh,
                                         out);
        }
      }
    }
  }
}

// 3 x 3 and 5 x 5 kernels of stride 1 or 2, the network's, by rows (rows_avx512); any
// other on the AVX2 kernel, which makes the same sums.
__attribute__((target("avx512f"))) void run_avx512(const DepthwiseGeometry& g, const float* weights,
                                                   const float* bias, const float* zeros, float low,
                                                   float high, const float* input, float* output) {
  // The kernel size and stride are template arguments of rows_avx512, so each supported shape
  // needs its own branch. A 3 x 5 kernel, unequal strides or a stride of 3 all reach the last
  // branch.
  const bool square = g.kernel_h == g.kernel_w && g.stride_h == g.stride_w;
  if (square && g.kernel_h == 3 && g.stride_h == 1) {
    rows_avx512<3, 3, 1, 16>(g, weights, bias, low, high, input, output);
  } else if (square && g.kernel_h == 3 && g.stride_h == 2) {
    rows_avx512<3, 3, 2, 16>(g, weights, bias, low, high, input, output);
  } else if (square && g.kernel_h == 5 && g.stride_h == 1) {
    rows_avx512<5, 5, 1, 16>(g, weights, bias, low, high, input, output);
  } else if (square && g.kernel_h == 5 && g.stride_h == 2) {
    rows_avx512<5, 5, 2, 16>(g, weights, bias, low, high, input, output);
  } else {
    run_avx2(g, weights, bias, zeros, low, high, input, output);
  }
}
#endif

}  // namespace

// Weights and bias are copied, so the caller's arrays need only last through this call. `weights`
// must hold kernel_h * kernel_w * channels floats. The zero pixel has at least one float per
// channel, since it is indexed by channel like a real pixel.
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
      // Turns the row-by-row kernel into column-by-column order. For a 3 x 3 kernel, tap 1 comes
      // from source position 3 and tap 3 from source position 1.
      std::copy_n(weights + (ky * g_.kernel_w + kx) * g_.channels, g_.channels,
                  weights_.data() + tap * g_.channels);
    }
  }
}

// Sizes, strides and padding are taken from `g`, not from the stored g_. Its kernel size and
// channel count must match those the weights were reordered with, or the tap indexing no longer
// fits.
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
  // Reached for the portable path and for any path whose code is not compiled in. Starting at
  // channel 0 makes pixel_portable produce the whole pixel.
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    for (std::size_t ox = 0; ox < g.out_w; ++ox) {
      pixel_portable(g, weights_.data(), bias_.data(), input, zeros_.data(), low_, high_, oy, ox, 0,
                     output + (oy * g.out_w + ox) * g.channels);
    }
  }
}

}  // namespace platform::segmentation
