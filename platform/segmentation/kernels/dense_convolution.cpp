/*
 * Convolves a map with kernels that span all input channels, sixteen output channels to a tile.
 * The constructor copies weights and biases into packed tiles, and run_rows hands these to the
 * kernel of the chosen path. The portable, AVX2 and AVX-512 kernels start each sum at the bias and
 * add one fused multiply-add per product, taps row by row and channels within a tap, so that the
 * rounding steps agree. Taps outside the input count as zeros, which AVX2 and AVX-512 read from
 * copied windows. The packing and the kernels all rely on the same tile layout and must change
 * together.
 */
#include "platform/segmentation/kernels/dense_convolution.h"

#include <algorithm>
#include <cmath>

#include "platform/segmentation/kernels/kernel_support.h"
#include "platform/segmentation/kernels/neon/neon_kernels.h"

namespace platform::segmentation {
namespace {

// One AVX-512 vector or two AVX2 ones. A tile is sixteen biases followed by sixteen weights for
// each product.
constexpr std::size_t kTile = 16;   // output channels of one tile
// Four pixels of two vectors make eight running sums, which fit the sixteen AVX2 registers along
// with two weight vectors, a broadcast and the two clamp bounds.
constexpr std::size_t kPixels = 4;  // output pixels of one step of the vector kernel

// The taps of output pixel (oy, ox), row by row.
void gather(const DenseGeometry& g, const float* input, const float* zeros, std::size_t oy,
            std::size_t ox, const float** taps, std::size_t stride) {
  // t counts on across kernel rows, so it equals ky * kernel_w + kx: in a 3 x 3 kernel, ky 1 and
  // kx 2 give tap 5.
  for (std::size_t ky = 0, t = 0; ky < g.kernel_h; ++ky) {
    for (std::size_t kx = 0; kx < g.kernel_w; ++kx, ++t) {
      taps[t * stride] = kernels::tap_source(g, g.channels_in, input, zeros, oy, ox, ky, kx);
    }
  }
}

void run_portable(const DenseGeometry& g, const float* packed, const float* zeros, float low,
                  float high, const float* input, float* output) {
  const std::size_t taps = g.kernel_h * g.kernel_w;
  // The 1 is the row of biases. A 3 x 3 kernel on 3 channels has 27 products, so a tile takes 16 *
  // 28 = 448 floats.
  const std::size_t tile_floats = kTile * (taps * g.channels_in + 1);
  std::vector<const float*> sources(taps);
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    for (std::size_t ox = 0; ox < g.out_w; ++ox) {
      gather(g, input, zeros, oy, ox, sources.data(), 1);
      float* out = output + (oy * g.out_w + ox) * g.channels_out;
      for (std::size_t n = 0; n < g.channels_out; ++n) {
        const float* tile = packed + (n / kTile) * tile_floats;
        // Channel 18 is lane 2 of tile 1; its bias stands in that lane of the tile's first row.
        float acc = tile[n % kTile];
        // k is not reset between taps: it numbers the products through the whole window, as the
        // packed weights do.
        for (std::size_t t = 0, k = 0; t < taps; ++t) {
          for (std::size_t c = 0; c < g.channels_in; ++c, ++k) {
            // Rounds once per product, as the vector kernels do; a separate multiply and add could
            // differ in the last bit.
            acc = std::fma(sources[t][c], tile[kTile + k * kTile + n % kTile], acc);
          }
        }
        out[n] = std::min(std::max(acc, low), high);
      }
    }
  }
}

#if PELMORA_X86_PATHS

// Four output pixels through every tile, their inputs at base[i] + offsets[k] for the k-th
// product of the sums.
__attribute__((target("avx2,fma"))) void four_pixels(const DenseGeometry& g, const float* packed,
                                                     std::size_t tile_floats, std::size_t k_count,
                                                     const float* const* base,
                                                     const std::ptrdiff_t* offsets,
                                                     std::size_t count, float low, float high,
                                                     float* output) {
  const __m256 vlow = _mm256_set1_ps(low), vhigh = _mm256_set1_ps(high);
#define PELMORA_CLAMP(v) _mm256_min_ps(_mm256_max_ps(v, vlow), vhigh)
  for (std::size_t n0 = 0; n0 < g.channels_out; n0 += kTile) {
    const float* tile = packed + (n0 / kTile) * tile_floats;
    const float* w = tile + kTile;
    const __m256 b0 = _mm256_loadu_ps(tile), b1 = _mm256_loadu_ps(tile + 8);
    // The first digit is the pixel, the second the half of the tile. All four pixels start from
    // the same biases.
    __m256 a00 = b0, a01 = b1, a10 = b0, a11 = b1, a20 = b0, a21 = b1, a30 = b0, a31 = b1;
    for (std::size_t k = 0; k < k_count; ++k, w += kTile) {
      // One offset serves all four pixels, as only their bases differ; each weight vector is
      // therefore loaded once for four pixels.
      const std::ptrdiff_t o = offsets[k];
      const __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8);
      __m256 v = _mm256_broadcast_ss(base[0] + o);
      a00 = _mm256_fmadd_ps(v, w0, a00);
      a01 = _mm256_fmadd_ps(v, w1, a01);
      v = _mm256_broadcast_ss(base[1] + o);
      a10 = _mm256_fmadd_ps(v, w0, a10);
      a11 = _mm256_fmadd_ps(v, w1, a11);
      v = _mm256_broadcast_ss(base[2] + o);
      a20 = _mm256_fmadd_ps(v, w0, a20);
      a21 = _mm256_fmadd_ps(v, w1, a21);
      v = _mm256_broadcast_ss(base[3] + o);
      a30 = _mm256_fmadd_ps(v, w0, a30);
      a31 = _mm256_fmadd_ps(v, w1, a31);
    }
    // The last tile may be partly used: 20 output channels give widths 16 and 4. The other lanes
    // belong to no channel, and their place in the output is the next pixel's.
    const std::size_t width = std::min(kTile, g.channels_out - n0);
    float* out = output + n0;
    kernels::store16(out, PELMORA_CLAMP(a00), PELMORA_CLAMP(a01), width);
    if (count > 1)
      kernels::store16(out + g.channels_out, PELMORA_CLAMP(a10), PELMORA_CLAMP(a11), width);
    if (count > 2) {
      kernels::store16(out + 2 * g.channels_out, PELMORA_CLAMP(a20), PELMORA_CLAMP(a21), width);
    }
    if (count > 3) {
      kernels::store16(out + 3 * g.channels_out, PELMORA_CLAMP(a30), PELMORA_CLAMP(a31), width);
    }
  }
#undef PELMORA_CLAMP
}

// `P` output pixels at a time through `pixels(base, offsets, count, out)`, which reads the
// k-th product of pixel i at base[i] + offsets[k]: inside the input at fixed distances from
// the window's first pixel, at the edges from a copy of each window, zeros outside.
template <std::size_t P, class Pixels>
void in_steps(const DenseGeometry& g, const float* zeros, const float* input, float* output,
              Pixels pixels) {
  const std::size_t taps = g.kernel_h * g.kernel_w;
  const std::size_t k_count = taps * g.channels_in;
  std::vector<std::ptrdiff_t> inside(k_count);
  for (std::size_t ky = 0, k = 0; ky < g.kernel_h; ++ky) {
    for (std::size_t kx = 0; kx < g.kernel_w; ++kx) {
      for (std::size_t c = 0; c < g.channels_in; ++c, ++k) {
        // With in_w 6 and 3 channels, ky 1, kx 2 and c 1 lie (6 + 2) * 3 + 1 = 25 floats from the
        // window's first.
        inside[k] = static_cast<std::ptrdiff_t>((ky * g.in_w + kx) * g.channels_in + c);
      }
    }
  }
  const auto [y_first, y_end, x_first, x_end] = kernels::inside_outputs(g);
  std::vector<float> windows(P * k_count);
  std::vector<std::ptrdiff_t> in_order(k_count);
  // A copied window is already packed in the order of the sums, so product k is simply float k.
  for (std::size_t k = 0; k < k_count; ++k) in_order[k] = static_cast<std::ptrdiff_t>(k);
  std::vector<const float*> sources(taps);
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    float* row = output + oy * g.out_w * g.channels_out;
    const bool row_inside = oy >= y_first && oy < y_end;
    for (std::size_t ox = 0; ox < g.out_w; ox += P) {
      const std::size_t count = std::min(P, g.out_w - ox);
      const float* base[P];
      // All P windows must lie inside; a single one at an edge sends the whole step through the
      // copies.
      if (row_inside && count == P && ox >= x_first && ox + P <= x_end) {
        // These subtractions are unsigned, so they rely on the test above: a window that began in
        // the padding would wrap around.
        const float* first =
            input + ((oy * g.stride_h - g.pad_top) * g.in_w + (ox * g.stride_w - g.pad_left)) *
                        g.channels_in;
        const std::size_t step = g.stride_w * g.channels_in;
        for (std::size_t i = 0; i < P; ++i) base[i] = first + i * step;
        pixels(base, inside.data(), count, row + ox * g.channels_out);
        continue;
      }
      // A pixel past the end of the row repeats the last one; its results are not stored.
      for (std::size_t i = 0; i < P; ++i) {
        // With out_w 10 and P 4, the step at ox 8 has count 2, so i of 2 and 3 gather pixel 9
        // again. The kernel reads through all P bases whatever the count, so each must point to a
        // readable window.
        gather(g, input, zeros, oy, ox + std::min(i, count - 1), sources.data(), 1);
        float* window = windows.data() + i * k_count;
        for (std::size_t t = 0; t < taps; ++t) {
          std::copy_n(sources[t], g.channels_in, window + t * g.channels_in);
        }
        base[i] = window;
      }
      pixels(base, in_order.data(), count, row + ox * g.channels_out);
    }
  }
}

void run_avx2(const DenseGeometry& g, const float* packed, const float* zeros, float low,
              float high, const float* input, float* output) {
  const std::size_t k_count = g.kernel_h * g.kernel_w * g.channels_in;
  const std::size_t tile_floats = kTile * (k_count + 1);
  // in_steps calls the lambda before it returns, so capturing the locals by reference is sound.
  in_steps<kPixels>(
      g, zeros, input, output,
      [&](const float* const* base, const std::ptrdiff_t* offsets, std::size_t count, float* out) {
        four_pixels(g, packed, tile_floats, k_count, base, offsets, count, low, high, out);
      });
}

// `R` output pixels side by side through the tile at `tile`: the k-th product of pixel r
// reads base[offsets[k] + r * step], so a step loads one weight vector and R broadcasts
// for R fused multiply-adds, in the order of the sums. `kStep`, when not 0, is `step`,
// known to the compiler, which then reads at fixed displacements.
template <std::size_t R, std::size_t kStep = 0>
__attribute__((target("avx512f"))) inline void side_by_side_avx512(
    const DenseGeometry& g, const float* tile, std::size_t k_count, const float* base,
    const std::ptrdiff_t* offsets, std::size_t step, std::size_t count, std::size_t n0, __m512 low,
    __m512 high, float* out) {
  if constexpr (kStep != 0) step = kStep;
  const __m512 b = _mm512_loadu_ps(tile);
  const float* w = tile + kTile;
  __m512 acc[R];
#pragma GCC unroll 16
  // With R of 16 the sums take half of the 32 AVX-512 registers, which leaves room for the weights
  // and the bounds.
  for (std::size_t r = 0; r < R; ++r) acc[r] = b;
  for (std::size_t k = 0; k < k_count; ++k) {
    const __m512 wk = _mm512_loadu_ps(w + k * kTile);
    const float* x = base + offsets[k];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(x[r * step]), wk, acc[r]);
    }
  }
  // For 20 output channels the tile at n0 16 stores 4 lanes, leaving the next pixel's channels
  // alone.
  const __mmask16 lanes = kernels::first_lanes(std::min(kTile, g.channels_out - n0));
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r) {
    // All R sums are computed even in a short step, which keeps the loops at a constant length;
    // only the first count pixels are stored.
    if (r < count) {
      _mm512_mask_storeu_ps(out + r * g.channels_out + n0, lanes,
                            kernels::clamp512(acc[r], low, high));
    }
  }
}

// A whole map by rows of sixteen pixels (side_by_side_avx512); where a row's windows reach
// past the input, they read a copy of what they cover, framed by zeros.
__attribute__((target("avx512f"))) void run_avx512(const DenseGeometry& g, const float* packed,
                                                   float low, float high, const float* input,
                                                   float* output) {
  constexpr std::size_t kRow = 16;
  const std::size_t c_in = g.channels_in;
  const std::size_t k_count = g.kernel_h * g.kernel_w * c_in;
  const std::size_t tile_floats = kTile * (k_count + 1);
  // The input columns that sixteen windows cover together: at stride 2 with a kernel 3 wide, 2 *
  // 15 + 3 = 33.
  const std::size_t columns = g.stride_w * (kRow - 1) + g.kernel_w;
  const std::size_t step = g.stride_w * c_in;
  // Each product's place from the window's first pixel, in the input and in the copy.
  std::vector<std::ptrdiff_t> inside(k_count), framed(k_count);
  for (std::size_t ky = 0, k = 0; ky < g.kernel_h; ++ky) {
    for (std::size_t kx = 0; kx < g.kernel_w; ++kx) {
      for (std::size_t c = 0; c < c_in; ++c, ++k) {
        inside[k] = static_cast<std::ptrdiff_t>((ky * g.in_w + kx) * c_in + c);
        // The same place as in the input, but with rows as long as the copy's.
        framed[k] = static_cast<std::ptrdiff_t>((ky * columns + kx) * c_in + c);
      }
    }
  }
  std::vector<float> copy(g.kernel_h * columns * c_in);
  const __m512 vlow = _mm512_set1_ps(low), vhigh = _mm512_set1_ps(high);
  const auto in_h = static_cast<std::ptrdiff_t>(g.in_h);
  const auto in_w = static_cast<std::ptrdiff_t>(g.in_w);
  for (std::size_t oy = 0; oy < g.out_h; ++oy) {
    // Signed, since padding puts the first windows before the input: pad_top 1 gives -1 at oy 0.
    const std::ptrdiff_t iy0 =
        static_cast<std::ptrdiff_t>(oy * g.stride_h) - static_cast<std::ptrdiff_t>(g.pad_top);
    const bool rows_inside = iy0 >= 0 && iy0 + static_cast<std::ptrdiff_t>(g.kernel_h) <= in_h;
    for (std::size_t ox = 0; ox < g.out_w; ox += kRow) {
      const std::size_t count = std::min(kRow, g.out_w - ox);
      const std::ptrdiff_t ix0 =
          static_cast<std::ptrdiff_t>(ox * g.stride_w) - static_cast<std::ptrdiff_t>(g.pad_left);
      // Asks for room for all sixteen windows even when count is smaller, because the kernel reads
      // every one of them.
      const bool inside_input =
          rows_inside && ix0 >= 0 && ix0 + static_cast<std::ptrdiff_t>(columns) <= in_w;
      const float* base = nullptr;
      const std::ptrdiff_t* offsets = inside.data();
      if (inside_input) {
        base = input + (iy0 * in_w + ix0) * static_cast<std::ptrdiff_t>(c_in);
      } else {
        // The copy is reused from step to step, and what the loop below skips must read as zeros,
        // not as the previous step's pixels.
        std::fill(copy.begin(), copy.end(), 0.0f);
        for (std::size_t ky = 0; ky < g.kernel_h; ++ky) {
          const std::ptrdiff_t iy = iy0 + static_cast<std::ptrdiff_t>(ky);
          if (iy < 0 || iy >= in_h) continue;
          const std::ptrdiff_t from = std::max<std::ptrdiff_t>(ix0, 0);
          const std::ptrdiff_t end = std::min(ix0 + static_cast<std::ptrdiff_t>(columns), in_w);
          // Nothing of the input lies in these columns; copying would hand std::copy a reversed
          // range.
          if (from >= end) continue;
          // With ix0 -1, 33 columns and in_w 20, input columns 0 to 19 land in columns 1 to 20 of
          // the copy, and the others stay zero.
          std::copy(input + (iy * in_w + from) * static_cast<std::ptrdiff_t>(c_in),
                    input + (iy * in_w + end) * static_cast<std::ptrdiff_t>(c_in),
                    copy.data() + (ky * columns + static_cast<std::size_t>(from - ix0)) * c_in);
        }
        base = copy.data();
        offsets = framed.data();
      }
      float* out = output + (oy * g.out_w + ox) * g.channels_out;
      // The base and offsets depend on the pixels alone, so one copy serves all the tiles.
      for (std::size_t n0 = 0; n0 < g.channels_out; n0 += kTile) {
        const float* tile = packed + (n0 / kTile) * tile_floats;
        // RGB at stride 2, the first layer's.
        if (step == 6) {
          side_by_side_avx512<kRow, 6>(g, tile, k_count, base, offsets, step, count, n0, vlow,
                                       vhigh, out);
        } else {
          side_by_side_avx512<kRow>(g, tile, k_count, base, offsets, step, count, n0, vlow, vhigh,
                                    out);
        }
      }
    }
  }
}

#endif

}  // namespace

// Copies weights and biases into the tiles, so the caller's arrays are not read after
// construction.
DenseConvolution::DenseConvolution(const DenseGeometry& geometry, const float* weights,
                                   const float* bias, float low, float high)
    : g_(geometry), low_(low), high_(high), zeros_(geometry.channels_in + 8, 0.0f) {
  const std::size_t k_count = g_.kernel_h * g_.kernel_w * g_.channels_in;
  // Rounded up: 20 output channels take two tiles.
  const std::size_t tiles = (g_.channels_out + kTile - 1) / kTile;
  const std::size_t tile_floats = kTile * (k_count + 1);
  // The vector kernels load whole tiles, so the last one is full size too, with zeros in the lanes
  // that no channel uses.
  packed_.assign(tiles * tile_floats, 0.0f);
  for (std::size_t n = 0; n < g_.channels_out; ++n) {
    float* tile = packed_.data() + (n / kTile) * tile_floats;
    tile[n % kTile] = bias[n];
    // [n][ky][kx][c] is already the order of the sums: taps row by row, then channels.
    for (std::size_t k = 0; k < k_count; ++k) {
      // Channel 18's product 5 goes to tile 1, float 16 + 5 * 16 + 2 = 98.
      tile[kTile + k * kTile + n % kTile] = weights[n * k_count + k];
    }
  }
}

// Works from the geometry it is given, not from g_. Its kernel size and channel counts must match
// those the tiles were packed for, as the kernels derive the tile size from them.
void DenseConvolution::run_rows(const DenseGeometry& g, const float* input, float* output,
                                system::VectorPath path) const {
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::avx512) {
    // Takes no zeros, since this kernel frames its own copy with them.
    run_avx512(g, packed_.data(), low_, high_, input, output);
    return;
  }
  if (path == system::VectorPath::avx2) {
    run_avx2(g, packed_.data(), zeros_.data(), low_, high_, input, output);
    return;
  }
#endif
#if PELMORA_ARM_PATHS
  if (path == system::VectorPath::neon) {
    kernels::neon::dense(g, packed_.data(), zeros_.data(), low_, high_, input, output);
    return;
  }
#endif
  // The portable kernel also serves any path that this build leaves out.
  run_portable(g, packed_.data(), zeros_.data(), low_, high_, input, output);
}

}  // namespace platform::segmentation
