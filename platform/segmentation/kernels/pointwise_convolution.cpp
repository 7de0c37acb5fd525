/*
 * Multiplies each pixel's channels by a weight matrix that the constructor repacks once into tiles
 * of sixteen outputs, so that the kernels read weights forward in memory. The `run` overloads
 * converge on the one that takes a path but no finish; it builds a `Shape` and hands the packed
 * tiles to one kernel. The overload with a finish calls it band by band, following each call with
 * `finish_band` on the floats just written. Packing and kernels share one layout, so a change to
 * either has to be made in both.
 */
#include "platform/segmentation/kernels/pointwise_convolution.h"

#include <algorithm>
#include <cmath>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/segmentation/kernels/neon/neon_kernels.h"

namespace platform::segmentation {
namespace {

// Part of the packed layout, not a free tuning knob: the AVX2 code loads a tile as two vectors of
// eight and the AVX-512 code as one of sixteen.
constexpr std::size_t kTile = 16;  // output channels of one tile
constexpr std::size_t kRows = 4;   // pixels of one step of the vector kernel

// `tile_floats` is the distance from one tile to the next, biases included: with 24 input channels
// it is 16 * 25 = 400 floats.
struct Shape {
  std::size_t channels_in, channels_out, tile_floats;
  float low, high;
};

// The reference for the vector kernels: `std::fma` rounds once per step, as their fused
// instructions do, and a separate multiply and add could change the last bit.
void run_portable(const Shape& shape, const float* packed, const float* input, float* output,
                  std::size_t pixels) {
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* x = input + p * shape.channels_in;
    float* out = output + p * shape.channels_out;
    for (std::size_t n0 = 0; n0 < shape.channels_out; n0 += kTile) {
      const float* tile = packed + (n0 / kTile) * shape.tile_floats;
      // The last tile may be partly used: with 40 outputs its `n0` is 32 and only 8 lanes are
      // written.
      const std::size_t width = std::min(kTile, shape.channels_out - n0);
      for (std::size_t j = 0; j < width; ++j) {
        float acc = tile[j];
        for (std::size_t k = 0; k < shape.channels_in; ++k) {
          acc = std::fma(x[k], tile[kTile + k * kTile + j], acc);
        }
        out[n0 + j] = std::min(std::max(acc, shape.low), shape.high);
      }
    }
  }
}

#if PELMORA_X86_PATHS

// Four pixels at a time through every tile: their channels stay in the first-level cache
// while the weights, a few kilobytes, come by in turn.
__attribute__((target("avx2,fma"))) void run_avx2(const Shape& shape, const float* packed,
                                                  const float* input, float* output,
                                                  std::size_t pixels) {
  const std::size_t k_count = shape.channels_in;
  const __m256 low = _mm256_set1_ps(shape.low), high = _mm256_set1_ps(shape.high);
// A macro expands inside this function, so the intrinsics stay under its target attribute.
#define PELMORA_CLAMP(v) _mm256_min_ps(_mm256_max_ps(v, low), high)
  std::size_t p = 0;
  for (; p + kRows <= pixels; p += kRows) {
    const float* x0 = input + p * k_count;
    const float* x1 = x0 + k_count;
    const float* x2 = x1 + k_count;
    const float* x3 = x2 + k_count;
    for (std::size_t n0 = 0; n0 < shape.channels_out; n0 += kTile) {
      const float* tile = packed + (n0 / kTile) * shape.tile_floats;
      const float* w = tile + kTile;
      const std::size_t width = std::min(kTile, shape.channels_out - n0);
      const __m256 b0 = _mm256_loadu_ps(tile), b1 = _mm256_loadu_ps(tile + 8);
      // Two sums per pixel, all starting from the same biases. These eight, two weight vectors,
      // one broadcast input and the two clamp bounds make 13 of the 16 AVX registers; a fifth
      // pixel would no longer leave room for everything.
      __m256 a00 = b0, a01 = b1, a10 = b0, a11 = b1, a20 = b0, a21 = b1, a30 = b0, a31 = b1;
      for (std::size_t k = 0; k < k_count; ++k) {
        const __m256 w0 = _mm256_loadu_ps(w + k * kTile), w1 = _mm256_loadu_ps(w + k * kTile + 8);
        __m256 v = _mm256_broadcast_ss(x0 + k);
        a00 = _mm256_fmadd_ps(v, w0, a00);
        a01 = _mm256_fmadd_ps(v, w1, a01);
        v = _mm256_broadcast_ss(x1 + k);
        a10 = _mm256_fmadd_ps(v, w0, a10);
        a11 = _mm256_fmadd_ps(v, w1, a11);
        v = _mm256_broadcast_ss(x2 + k);
        a20 = _mm256_fmadd_ps(v, w0, a20);
        a21 = _mm256_fmadd_ps(v, w1, a21);
        v = _mm256_broadcast_ss(x3 + k);
        a30 = _mm256_fmadd_ps(v, w0, a30);
        a31 = _mm256_fmadd_ps(v, w1, a31);
      }
      // Rows of output lie `channels_out` apart, so a short last tile must store only `width`
      // floats. With 17 outputs, a full store of the second tile would run 15 floats into the next
      // pixel, whose first tile is already written.
      float* out = output + p * shape.channels_out + n0;
      kernels::store16(out, PELMORA_CLAMP(a00), PELMORA_CLAMP(a01), width);
      kernels::store16(out + shape.channels_out, PELMORA_CLAMP(a10), PELMORA_CLAMP(a11), width);
      kernels::store16(out + 2 * shape.channels_out, PELMORA_CLAMP(a20), PELMORA_CLAMP(a21), width);
      kernels::store16(out + 3 * shape.channels_out, PELMORA_CLAMP(a30), PELMORA_CLAMP(a31), width);
    }
  }
  // The up to three pixels left over, with the same order of sums: of 13 pixels, 12 go through the
  // loop above and one through here.
  for (; p < pixels; ++p) {
    const float* x0 = input + p * k_count;
    for (std::size_t n0 = 0; n0 < shape.channels_out; n0 += kTile) {
      const float* tile = packed + (n0 / kTile) * shape.tile_floats;
      const float* w = tile + kTile;
      __m256 a00 = _mm256_loadu_ps(tile), a01 = _mm256_loadu_ps(tile + 8);
      for (std::size_t k = 0; k < k_count; ++k) {
        const __m256 v = _mm256_broadcast_ss(x0 + k);
        a00 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w + k * kTile), a00);
        a01 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w + k * kTile + 8), a01);
      }
      kernels::store16(output + p * shape.channels_out + n0, PELMORA_CLAMP(a00), PELMORA_CLAMP(a01),
                       std::min(kTile, shape.channels_out - n0));
    }
  }
#undef PELMORA_CLAMP
}

// `R` pixels through `T` tiles from tile `t0`, one vector of sixteen outputs per tile: the
// R x T sums stay in registers and each weight vector loaded serves R pixels. `K`, when not
// 0, is the number of input channels, known to the compiler.
template <std::size_t R, std::size_t T, std::size_t K = 0>
__attribute__((target("avx512f"))) inline void block_avx512(const Shape& shape, const float* packed,
                                                            const float* x, float* out,
                                                            std::size_t t0, __m512 low,
                                                            __m512 high) {
  // A nonzero `K` must equal `shape.channels_in`, because it is also the stride between pixels in
  // `x`.
  const std::size_t k_count = K != 0 ? K : shape.channels_in;
  const float* w[T];
  __m512 acc[R][T];
#pragma GCC unroll 4
  for (std::size_t t = 0; t < T; ++t) {
    w[t] = packed + (t0 + t) * shape.tile_floats;
    const __m512 b = _mm512_loadu_ps(w[t]);
    // Steps past the biases, so that `w[t] + k * kTile` is the weight vector of input channel `k`.
    w[t] += kTile;
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) acc[r][t] = b;
  }
#pragma GCC unroll 16
  for (std::size_t k = 0; k < k_count; ++k) {
    __m512 wk[T];
#pragma GCC unroll 4
    for (std::size_t t = 0; t < T; ++t) wk[t] = _mm512_loadu_ps(w[t] + k * kTile);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      const __m512 v = _mm512_set1_ps(x[r * k_count + k]);
#pragma GCC unroll 4
      for (std::size_t t = 0; t < T; ++t) acc[r][t] = _mm512_fmadd_ps(v, wk[t], acc[r][t]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t t = 0; t < T; ++t) {
    const std::size_t n0 = (t0 + t) * kTile;
    // The mask keeps a partial tile from touching the next pixel: with 33 outputs, the third tile
    // starts at 32 and stores one lane.
    const __mmask16 lanes = kernels::first_lanes(std::min(kTile, shape.channels_out - n0));
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      _mm512_mask_storeu_ps(out + r * shape.channels_out + n0, lanes,
                            kernels::clamp512(acc[r][t], low, high));
    }
  }
}

// Eight pixels at a time through every tile, two tiles at a time where there are two.
__attribute__((target("avx512f"))) void run_avx512(const Shape& shape, const float* packed,
                                                   const float* input, float* output,
                                                   std::size_t pixels) {
  const __m512 low = _mm512_set1_ps(shape.low), high = _mm512_set1_ps(shape.high);
  const std::size_t tiles = (shape.channels_out + kTile - 1) / kTile;
  const std::size_t k_count = shape.channels_in, n_count = shape.channels_out;
  std::size_t p = 0;
  // Sixteen channels to sixteen, as the network has on its largest maps, with
  // sixteen pixels at a time: a single tile would keep only eight chains of sums under way.
  if (k_count == 16 && tiles == 1) {
    for (; p + 16 <= pixels; p += 16) {
      block_avx512<16, 1, 16>(shape, packed, input + p * k_count, output + p * n_count, 0, low,
                              high);
    }
  }
  // Continues from wherever the sixteens stopped. For 37 pixels of 16 to 16 channels, two steps of
  // sixteen leave five, too few for this loop, and they go one by one below.
  for (; p + 8 <= pixels; p += 8) {
    std::size_t t = 0;
    for (; t + 2 <= tiles; t += 2) {
      block_avx512<8, 2>(shape, packed, input + p * k_count, output + p * n_count, t, low, high);
    }
    // The odd tile out: 40 outputs make three tiles, one pair and this one.
    if (t < tiles) {
      block_avx512<8, 1>(shape, packed, input + p * k_count, output + p * n_count, t, low, high);
    }
  }
  for (; p < pixels; ++p) {
    for (std::size_t t = 0; t < tiles; ++t) {
      block_avx512<1, 1>(shape, packed, input + p * k_count, output + p * n_count, t, low, high);
    }
  }
}
#endif

}  // namespace

// Copies weights and biases into `packed_`, so `run` does not read the caller's arrays.
PointwiseConvolution::PointwiseConvolution(std::size_t channels_in, std::size_t channels_out,
                                           const float* weights, const float* bias, float low,
                                           float high)
    : channels_in_(channels_in), channels_out_(channels_out), low_(low), high_(high) {
  const std::size_t tiles = (channels_out + kTile - 1) / kTile;
  const std::size_t tile_floats = kTile * (channels_in + 1);
  // The zero fill covers the unused lanes of the last tile, which the kernels load as part of full
  // vectors but do not store.
  packed_.assign(tiles * tile_floats, 0.0f);
  for (std::size_t n = 0; n < channels_out; ++n) {
    float* tile = packed_.data() + (n / kTile) * tile_floats;
    tile[n % kTile] = bias[n];
    for (std::size_t k = 0; k < channels_in; ++k) {
      // Turns rows per output into columns per input channel: output 17, input channel 2 lands in
      // tile 1 at 16 + 2 * 16 + 1 = 49.
      tile[kTile + k * kTile + n % kTile] = weights[n * channels_in + k];
    }
  }
}

void PointwiseConvolution::run(const float* input, float* output, std::size_t pixels) const {
  run(input, output, pixels, system::best_path(kPaths));
}

void PointwiseConvolution::run(const float* input, float* output, std::size_t pixels,
                               const BandFinish& finish) const {
  run(input, output, pixels, finish, system::best_path(kPaths));
}

void PointwiseConvolution::run(const float* input, float* output, std::size_t pixels,
                               const BandFinish& finish, system::VectorPath path) const {
  // With nothing to finish, banding gains nothing, so the whole map goes through in one call.
  if (!finish.any()) {
    run(input, output, pixels, path);
    return;
  }
  // Whole steps of sixteen pixels, so that a band takes the kernel's widest step.
  constexpr std::size_t kStep = 16;
  // Rounds down to a multiple of sixteen pixels, but to no less than sixteen. With 40 outputs,
  // 4096 / 40 / 16 is 6, a band of 96 pixels; with 512 the quotient is 0 and is raised to 1. The
  // division needs at least one output channel.
  const std::size_t band = std::max<std::size_t>(1, kBandFloats / channels_out_ / kStep) * kStep;
  for (std::size_t p = 0; p < pixels; p += band) {
    const std::size_t count = std::min(band, pixels - p);
    run(input + p * channels_in_, output + p * channels_out_, count, path);
    // The output pointer is already advanced but the addend's is not, so the band's offset goes
    // along as `first`: 3840 for pixel 96 of 40 channels.
    finish_band(finish, output + p * channels_out_, p * channels_out_, count * channels_out_, path);
  }
}

// Every other overload ends here. A path whose kernel is not compiled into this build falls
// through to the portable one.
void PointwiseConvolution::run(const float* input, float* output, std::size_t pixels,
                               system::VectorPath path) const {
  const Shape shape{channels_in_, channels_out_, kTile * (channels_in_ + 1), low_, high_};
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::avx512) {
    run_avx512(shape, packed_.data(), input, output, pixels);
    return;
  }
  if (path == system::VectorPath::avx2) {
    run_avx2(shape, packed_.data(), input, output, pixels);
    return;
  }
#endif
#if PELMORA_ARM_PATHS
  if (path == system::VectorPath::neon) {
    // Takes the fields one by one, since `Shape` is local to this file's unnamed namespace.
    kernels::neon::pointwise(packed_.data(), shape.tile_floats, channels_in_, channels_out_, low_,
                             high_, input, output, pixels);
    return;
  }
#endif
  run_portable(shape, packed_.data(), input, output, pixels);
}

}  // namespace platform::segmentation
