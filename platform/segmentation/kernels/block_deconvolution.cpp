#include "platform/segmentation/kernels/block_deconvolution.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace platform::segmentation {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kChunk = 64;  // input pixels converted at a time

// The weights and biases of a 1 x 1 convolution whose outputs are (by, bx, o).
std::vector<float> block_weights(const BlockGeometry& g, const float* weights) {
  const std::size_t blocks = g.block_h * g.block_w;
  std::vector<float> w(blocks * g.channels_out * g.channels_in);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t o = 0; o < g.channels_out; ++o) {
      std::copy_n(weights + (o * blocks + b) * g.channels_in, g.channels_in,
                  w.data() + (b * g.channels_out + o) * g.channels_in);
    }
  }
  return w;
}

std::vector<float> block_bias(const BlockGeometry& g, const float* bias) {
  std::vector<float> b(g.block_h * g.block_w * g.channels_out);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = bias[k % g.channels_out];
  return b;
}

#if PELMORA_X86_PATHS
// All lanes of the masked forms: GCC 12's plain ones start from an undefined vector, which
// -Wuninitialized reports.
constexpr __mmask16 kAll = 0xffff;
__attribute__((target("avx512f"))) inline __m512 unpacklo(__m512 a, __m512 b) {
  return _mm512_mask_unpacklo_ps(a, kAll, a, b);
}
__attribute__((target("avx512f"))) inline __m512 unpackhi(__m512 a, __m512 b) {
  return _mm512_mask_unpackhi_ps(a, kAll, a, b);
}
template <int Lanes>
__attribute__((target("avx512f"))) inline __m512 lanes(__m512 a, __m512 b) {
  return _mm512_mask_shuffle_f32x4(a, kAll, a, b, Lanes);
}

// The 16 x 16 block r (rows of 16 floats) turned so that r[j] holds column j.
__attribute__((target("avx512f"))) inline void transpose16(__m512* r) {
  __m512 t[16];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 16; i += 2) {
    t[i] = unpacklo(r[i], r[i + 1]);
    t[i + 1] = unpackhi(r[i], r[i + 1]);
  }
  // Four rows' elements side by side in each 128-bit lane.
#pragma GCC unroll 4
  for (std::size_t g = 0; g < 16; g += 4) {
    r[g] = _mm512_shuffle_ps(t[g], t[g + 2], 0x44);
    r[g + 1] = _mm512_shuffle_ps(t[g], t[g + 2], 0xee);
    r[g + 2] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0x44);
    r[g + 3] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0xee);
  }
  // Then the 128-bit lanes of the four groups of rows.
#pragma GCC unroll 4
  for (std::size_t j = 0; j < 4; ++j) {
    const __m512 v0 = lanes<0x88>(r[j], r[4 + j]);
    const __m512 w0 = lanes<0xdd>(r[j], r[4 + j]);
    const __m512 v1 = lanes<0x88>(r[8 + j], r[12 + j]);
    const __m512 w1 = lanes<0xdd>(r[8 + j], r[12 + j]);
    t[j] = lanes<0x88>(v0, v1);
    t[8 + j] = lanes<0xdd>(v0, v1);
    t[4 + j] = lanes<0x88>(w0, w1);
    t[12 + j] = lanes<0xdd>(w0, w1);
  }
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; ++i) r[i] = t[i];
}

// Sixteen input pixels of a row at once, one output (block position) per vector of
// sixteen sums, their channels turned into vectors across the pixels: the same products
// in the same order as the 1 x 1 convolution, without its tile of sixteen outputs mostly
// empty. For one output channel and blocks two wide: each pixel writes two floats of
// each of its block rows.
template <std::size_t BlockH>
__attribute__((target("avx512f"))) void sixteen_pixels(const float* input, std::size_t channels_in,
                                                       const float* weights, const float* bias,
                                                       float* output, std::size_t out_w) {
  constexpr std::size_t kOutputs = 2 * BlockH;
  __m512 acc[kOutputs];
#pragma GCC unroll 8
  for (std::size_t o = 0; o < kOutputs; ++o) acc[o] = _mm512_set1_ps(bias[o]);
  for (std::size_t k0 = 0; k0 < channels_in; k0 += 16) {
    const std::size_t kc = std::min<std::size_t>(16, channels_in - k0);
    const __mmask16 m = static_cast<__mmask16>((1u << kc) - 1u);
    __m512 x[16];
#pragma GCC unroll 16
    for (std::size_t p = 0; p < 16; ++p) {
      x[p] = _mm512_maskz_loadu_ps(m, input + p * channels_in + k0);
    }
    transpose16(x);
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 16; ++j) {
      if (j < kc) {
        const float* w = weights + (k0 + j) * kOutputs;
#pragma GCC unroll 8
        for (std::size_t o = 0; o < kOutputs; ++o) {
          acc[o] = _mm512_fmadd_ps(x[j], _mm512_set1_ps(w[o]), acc[o]);
        }
      }
    }
  }
  // Clamped to the whole range as the 1 x 1 convolution's paths do, which makes a NaN
  // the same on all.
  const __m512 low = _mm512_set1_ps(-kInf), high = _mm512_set1_ps(kInf);
#pragma GCC unroll 8
  for (std::size_t o = 0; o < kOutputs; ++o) acc[o] = kernels::clamp512(acc[o], low, high);
  // Output o is block row o / 2, column o % 2: the two columns interleaved.
  const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const __m512i second =
      _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
#pragma GCC unroll 8
  for (std::size_t by = 0; by < BlockH; ++by) {
    const __m512 lo = unpacklo(acc[2 * by], acc[2 * by + 1]);
    const __m512 hi = unpackhi(acc[2 * by], acc[2 * by + 1]);
    float* row = output + by * out_w;
    _mm512_storeu_ps(row, _mm512_permutex2var_ps(lo, first, hi));
    _mm512_storeu_ps(row + 16, _mm512_permutex2var_ps(lo, second, hi));
  }
}
#endif

}  // namespace

BlockDeconvolution::BlockDeconvolution(const BlockGeometry& geometry, const float* weights,
                                       const float* bias)
    : g_(geometry),
      pixels_(geometry.channels_in, geometry.block_h * geometry.block_w * geometry.channels_out,
              block_weights(geometry, weights).data(), block_bias(geometry, bias).data(), -kInf,
              kInf) {
  if (g_.channels_out == 1 && g_.block_w == 2 && (g_.block_h == 1 || g_.block_h == 2)) {
    // By input channel, the outputs of a pixel side by side.
    const std::size_t outputs = g_.block_h * g_.block_w;
    const std::vector<float> w = block_weights(g_, weights);
    by_channel_.resize(g_.channels_in * outputs);
    for (std::size_t k = 0; k < g_.channels_in; ++k) {
      for (std::size_t o = 0; o < outputs; ++o) {
        by_channel_[k * outputs + o] = w[o * g_.channels_in + k];
      }
    }
    bias_.assign(outputs, bias[0]);
  }
}

void BlockDeconvolution::run(const float* input, float* output) const {
  run(input, output, system::best_path(kPaths));
}

void BlockDeconvolution::run(const float* input, float* output, system::VectorPath path) const {
  const std::size_t per_pixel = pixels_.channels_out();
  const std::size_t out_w = g_.in_w * g_.block_w;
  const std::size_t row_floats = g_.block_w * g_.channels_out;  // of one block row
  std::vector<float> blocks(kChunk * per_pixel);
  for (std::size_t y = 0; y < g_.in_h; ++y) {
    std::size_t x_start = 0;
#if PELMORA_X86_PATHS
    if (path == system::VectorPath::avx512 && !by_channel_.empty()) {
      for (; x_start + 16 <= g_.in_w; x_start += 16) {
        const float* in = input + (y * g_.in_w + x_start) * g_.channels_in;
        float* out = output + y * g_.block_h * out_w + x_start * g_.block_w;
        if (g_.block_h == 2) {
          sixteen_pixels<2>(in, g_.channels_in, by_channel_.data(), bias_.data(), out, out_w);
        } else {
          sixteen_pixels<1>(in, g_.channels_in, by_channel_.data(), bias_.data(), out, out_w);
        }
      }
    }
#endif
    for (std::size_t x0 = x_start; x0 < g_.in_w; x0 += kChunk) {
      const std::size_t count = std::min(kChunk, g_.in_w - x0);
      pixels_.run(input + (y * g_.in_w + x0) * g_.channels_in, blocks.data(), count, path);
      for (std::size_t by = 0; by < g_.block_h; ++by) {
        float* row = output + ((y * g_.block_h + by) * out_w + x0 * g_.block_w) * g_.channels_out;
        for (std::size_t p = 0; p < count; ++p) {
          std::copy_n(blocks.data() + p * per_pixel + by * row_floats, row_floats,
                      row + p * row_floats);
        }
      }
    }
  }
}

}  // namespace platform::segmentation
