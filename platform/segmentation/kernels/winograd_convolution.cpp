#include "platform/segmentation/kernels/winograd_convolution.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// Wide vectors pass by value only to the always-inlined helpers below and to builtins, so
// that no call (not even at -O0) passes one between code of different targets: a library
// template such as std::bit_cast, instantiated for the baseline, would get it in the wrong
// registers.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace platform::segmentation {
namespace {

constexpr std::size_t kPositions = 16;  // a tile's 4 x 4 transformed inputs
constexpr std::size_t kGroup = 16;      // tiles transformed and multiplied together
constexpr std::size_t kLanes = 16;      // output channels padded to a multiple of this

// One code for every path: vectors of W lanes in the compiler's generic vector type, which
// each path's function compiles for its own instructions (W = 1 is a plain float). Every
// lane makes the same sums, so the width changes no bit.
// (Spelled out per width: GCC drops a vector_size that depends on a template parameter.)
template <std::size_t W>
struct VecOf;
template <>
struct VecOf<1> {
  using type = float;
};
template <>
struct VecOf<4> {
  using type = float __attribute__((vector_size(16)));
  using mask = std::int32_t __attribute__((vector_size(16)));
};
template <>
struct VecOf<8> {
  using type = float __attribute__((vector_size(32)));
  using mask = std::int32_t __attribute__((vector_size(32)));
};
template <>
struct VecOf<16> {
  using type = float __attribute__((vector_size(64)));
  using mask = std::int32_t __attribute__((vector_size(64)));
};
template <std::size_t W>
using Vec = typename VecOf<W>::type;

template <std::size_t W>
[[gnu::always_inline]] inline Vec<W> load(const float* p) {
  Vec<W> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <std::size_t W>
[[gnu::always_inline]] inline void store(float* p, Vec<W> v) {
  std::memcpy(p, &v, sizeof v);
}
template <std::size_t W>
[[gnu::always_inline]] inline Vec<W> splat(float x) {
  Vec<W> v = {};
  return v + x;
}
// min(max(v, low), high), as std::max and std::min compare.
template <std::size_t W>
[[gnu::always_inline]] inline Vec<W> clamp(Vec<W> v, Vec<W> low, Vec<W> high) {
  using Mask = typename VecOf<W>::mask;
  const Mask below = v < low;
  const Mask at_least =
      (__builtin_bit_cast(Mask, low) & below) | (__builtin_bit_cast(Mask, v) & ~below);
  v = __builtin_bit_cast(Vec<W>, at_least);
  const Mask above = high < v;
  return __builtin_bit_cast(
      Vec<W>, (__builtin_bit_cast(Mask, high) & above) | (__builtin_bit_cast(Mask, v) & ~above));
}

// What one run works on.
struct Work {
  const WinogradGeometry* g;
  const float* packed;  // transformed weights, then the biases
  std::size_t out_floats;
  float low, high;
  std::span<const ChannelSegment> input;
  float* output;
  std::size_t out_stride;
  StridedAddend addend;
  // The first output row (column) of each tile row (column): a tile covers rows y0, y0 + d.
  std::vector<std::size_t> rows, columns;
  std::vector<float> zeros;  // what an input outside the map reads
  kernels::LineFloats transformed, sums;
};

// The first rows (or columns) of the tiles along an axis of `size` outputs: in each block of
// 2d, the d rows whose partner d further on is the tile's second row.
std::vector<std::size_t> tile_origins(std::size_t size, std::size_t d) {
  std::vector<std::size_t> origins;
  for (std::size_t block = 0; block < size; block += 2 * d) {
    for (std::size_t r = 0; r < d && block + r < size; ++r) origins.push_back(block + r);
  }
  return origins;
}

// B^T x B of one tile for channels c .. c+W-1, into the 16 positions' rows of `to`.
template <std::size_t W>
[[gnu::always_inline]] inline void transform_input(const float* const* pixels, std::size_t c,
                                                   float* to, std::size_t position_floats) {
  Vec<W> x[kPositions];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kPositions; ++i) x[i] = load<W>(pixels[i] + c);
  Vec<W> t[kPositions];
#pragma GCC unroll 4
  for (std::size_t b = 0; b < 4; ++b) {
    t[0 + b] = x[0 + b] - x[8 + b];
    t[4 + b] = x[4 + b] + x[8 + b];
    t[8 + b] = x[8 + b] - x[4 + b];
    t[12 + b] = x[4 + b] - x[12 + b];
  }
#pragma GCC unroll 4
  for (std::size_t a = 0; a < 4; ++a) {
    const Vec<W>* row = t + 4 * a;
    float* out = to + 4 * a * position_floats + c;
    store<W>(out, row[0] - row[2]);
    store<W>(out + position_floats, row[1] + row[2]);
    store<W>(out + 2 * position_floats, row[2] - row[1]);
    store<W>(out + 3 * position_floats, row[1] - row[3]);
  }
}

// The sums of R tiles for KB vectors of output channels at one position: from zero, input
// channel by input channel. `x`: R rows of channels_in; `w`: per input channel, its weights.
template <std::size_t W, std::size_t R, std::size_t KB>
[[gnu::always_inline]] inline void multiply(const float* x, std::size_t x_stride, const float* w,
                                            std::size_t w_stride, std::size_t channels, float* sums,
                                            std::size_t sums_stride) {
  Vec<W> acc[R][KB];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < KB; ++j) acc[r][j] = Vec<W>{};
  }
  for (std::size_t c = 0; c < channels; ++c, w += w_stride) {
    Vec<W> wk[KB];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < KB; ++j) wk[j] = load<W>(w + j * W);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      const float xr = x[r * x_stride + c];
#pragma GCC unroll 4
      for (std::size_t j = 0; j < KB; ++j) acc[r][j] += xr * wk[j];
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < KB; ++j) store<W>(sums + r * sums_stride + j * W, acc[r][j]);
  }
}

// A^T m A of one tile for output channels k .. k+W-1, the bias, the clamp and the addend,
// stored at the tile's outputs that lie inside the map.
template <std::size_t W>
[[gnu::always_inline]] inline void transform_output(const Work& work, const float* m,
                                                    std::size_t position_floats, std::size_t k,
                                                    std::size_t y0, std::size_t x0) {
  const WinogradGeometry& g = *work.g;
  Vec<W> s[8];
#pragma GCC unroll 4
  for (std::size_t b = 0; b < 4; ++b) {
    const Vec<W> m0 = load<W>(m + b * position_floats + k);
    const Vec<W> m1 = load<W>(m + (4 + b) * position_floats + k);
    const Vec<W> m2 = load<W>(m + (8 + b) * position_floats + k);
    const Vec<W> m3 = load<W>(m + (12 + b) * position_floats + k);
    s[b] = (m0 + m1) + m2;
    s[4 + b] = (m1 - m2) - m3;
  }
  const Vec<W> bias = load<W>(work.packed + kPositions * g.channels_in * work.out_floats + k);
  const Vec<W> low = splat<W>(work.low), high = splat<W>(work.high);
  const std::size_t lanes = std::min(W, g.channels_out - k);
#pragma GCC unroll 2
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t y = y0 + i * g.dilation;
    if (y >= g.height) break;
    const Vec<W>* row = s + 4 * i;
    const Vec<W> out[2] = {(row[0] + row[1]) + row[2], (row[1] - row[2]) - row[3]};
#pragma GCC unroll 2
    for (std::size_t j = 0; j < 2; ++j) {
      const std::size_t x = x0 + j * g.dilation;
      if (x >= g.width) break;
      const std::size_t p = y * g.width + x;
      Vec<W> v = clamp<W>(out[j] + bias, low, high);
      if (lanes == W) {
        if (work.addend.data) v += load<W>(work.addend.data + p * work.addend.pixel_stride + k);
        store<W>(work.output + p * work.out_stride + k, v);
      } else {
        float part[W] = {};
        if (work.addend.data) {
          std::copy_n(work.addend.data + p * work.addend.pixel_stride + k, lanes, part);
          v += load<W>(part);
        }
        store<W>(part, v);
        std::copy_n(part, lanes, work.output + p * work.out_stride + k);
      }
    }
  }
}

// The whole map in groups of kGroup tiles: their inputs transformed, multiplied by the
// weights position by position, their outputs transformed back and stored; everything a
// group holds stays in the caches. W lanes a vector; R2 tiles a step for two vectors of
// output channels, R1 for one.
template <std::size_t W, std::size_t R2, std::size_t R1>
[[gnu::always_inline]] inline void run_tiles(Work& work) {
  static_assert(kGroup % R2 == 0 && kGroup % R1 == 0 && kLanes % W == 0);
  const WinogradGeometry& g = *work.g;
  const std::size_t d = g.dilation, cin = g.channels_in, kout = work.out_floats;
  const std::size_t x_rows = kGroup * cin, m_rows = kGroup * kout;  // floats a position
  const std::size_t tiles = work.rows.size() * work.columns.size();
  const float* pixels[kPositions];
  for (std::size_t t0 = 0; t0 < tiles; t0 += kGroup) {
    const std::size_t count = std::min(kGroup, tiles - t0);
    for (std::size_t r = 0; r < kGroup; ++r) {
      float* to = work.transformed.data() + r * cin;
      if (r >= count) {
        for (std::size_t p = 0; p < kPositions; ++p) std::fill_n(to + p * x_rows, cin, 0.0f);
        continue;
      }
      const std::size_t y0 = work.rows[(t0 + r) / work.columns.size()];
      const std::size_t x0 = work.columns[(t0 + r) % work.columns.size()];
      float* segment_to = to;
      for (const ChannelSegment& segment : work.input) {
        for (std::size_t a = 0; a < 4; ++a) {
          const std::size_t y = y0 + a * d;  // plus d: the input row, d above the output's
          for (std::size_t b = 0; b < 4; ++b) {
            const std::size_t x = x0 + b * d;
            const bool inside = y >= d && x >= d && y - d < g.height && x - d < g.width;
            pixels[a * 4 + b] =
                inside ? segment.data + ((y - d) * g.width + (x - d)) * segment.pixel_stride
                       : work.zeros.data();
          }
        }
        const std::size_t channels = segment.channels;
        std::size_t c = 0;
        for (; c + W <= channels; c += W) transform_input<W>(pixels, c, segment_to, x_rows);
        if constexpr (W > 4) {
          for (; c + 4 <= channels; c += 4) transform_input<4>(pixels, c, segment_to, x_rows);
        }
        for (; c < channels; ++c) transform_input<1>(pixels, c, segment_to, x_rows);
        segment_to += channels;
      }
    }
    for (std::size_t p = 0; p < kPositions; ++p) {
      const float* x = work.transformed.data() + p * x_rows;
      const float* w = work.packed + p * cin * kout;
      float* sums = work.sums.data() + p * m_rows;
      std::size_t k = 0;
      for (; k + 2 * W <= kout; k += 2 * W) {
        for (std::size_t r = 0; r < kGroup; r += R2) {
          multiply<W, R2, 2>(x + r * cin, cin, w + k, kout, cin, sums + r * kout + k, kout);
        }
      }
      for (; k < kout; k += W) {
        for (std::size_t r = 0; r < kGroup; r += R1) {
          multiply<W, R1, 1>(x + r * cin, cin, w + k, kout, cin, sums + r * kout + k, kout);
        }
      }
    }
    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t y0 = work.rows[(t0 + r) / work.columns.size()];
      const std::size_t x0 = work.columns[(t0 + r) % work.columns.size()];
      const float* m = work.sums.data() + r * kout;
      for (std::size_t k = 0; k < g.channels_out; k += W) {
        transform_output<W>(work, m, m_rows, k, y0, x0);
      }
    }
  }
}

void run_portable(Work& work) { run_tiles<4, 4, 8>(work); }

#if PELMORA_X86_PATHS
__attribute__((target("avx2"))) void run_avx2(Work& work) { run_tiles<8, 4, 8>(work); }
__attribute__((target("avx512f"))) void run_avx512(Work& work) { run_tiles<16, 8, 16>(work); }
#endif

#if PELMORA_ARM_PATHS
// NEON has 32 registers: twice the tiles a step.
void run_neon(Work& work) { run_tiles<4, 8, 16>(work); }
#endif

}  // namespace

WinogradConvolution::WinogradConvolution(const WinogradGeometry& geometry, const float* weights,
                                         const float* bias, float low, float high)
    : g_(geometry),
      low_(low),
      high_(high),
      out_floats_((geometry.channels_out + kLanes - 1) / kLanes * kLanes) {
  const std::size_t cin = g_.channels_in, kout = out_floats_;
  packed_.assign(kPositions * cin * kout + kout, 0.0f);
  // G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1].
  constexpr double kG[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  for (std::size_t n = 0; n < g_.channels_out; ++n) {
    for (std::size_t c = 0; c < cin; ++c) {
      double f[3][3];
      for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) f[i][j] = weights[((n * 3 + i) * 3 + j) * cin + c];
      }
      for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = 0; b < 4; ++b) {
          double sum = 0;
          for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) sum += kG[a][i] * f[i][j] * kG[b][j];
          }
          packed_[((a * 4 + b) * cin + c) * kout + n] = static_cast<float>(sum);
        }
      }
    }
    packed_[kPositions * cin * kout + n] = bias[n];
  }
}

void WinogradConvolution::run(const float* input, std::size_t in_pixel_stride, float* output,
                              std::size_t out_pixel_stride, system::VectorPath path) const {
  run(input, in_pixel_stride, output, out_pixel_stride, StridedAddend{}, path);
}

void WinogradConvolution::run(const float* input, std::size_t in_pixel_stride, float* output,
                              std::size_t out_pixel_stride, const StridedAddend& addend) const {
  run(input, in_pixel_stride, output, out_pixel_stride, addend, system::best_path(kPaths));
}

void WinogradConvolution::run(const float* input, std::size_t in_pixel_stride, float* output,
                              std::size_t out_pixel_stride, const StridedAddend& addend,
                              system::VectorPath path) const {
  const ChannelSegment whole{input, in_pixel_stride, g_.channels_in};
  run(std::span(&whole, 1), output, out_pixel_stride, addend, path);
}

void WinogradConvolution::run(std::span<const ChannelSegment> input, float* output,
                              std::size_t out_pixel_stride, const StridedAddend& addend) const {
  run(input, output, out_pixel_stride, addend, system::best_path(kPaths));
}

void WinogradConvolution::run(std::span<const ChannelSegment> input, float* output,
                              std::size_t out_pixel_stride, const StridedAddend& addend,
                              system::VectorPath path) const {
  Work work{.g = &g_,
            .packed = packed_.data(),
            .out_floats = out_floats_,
            .low = low_,
            .high = high_,
            .input = input,
            .output = output,
            .out_stride = out_pixel_stride,
            .addend = addend,
            .rows = tile_origins(g_.height, g_.dilation),
            .columns = tile_origins(g_.width, g_.dilation),
            .zeros = std::vector<float>(g_.channels_in, 0.0f),
            .transformed = kernels::LineFloats(kPositions * kGroup * g_.channels_in),
            .sums = kernels::LineFloats(kPositions * kGroup * out_floats_)};
  if (g_.height == 0 || g_.width == 0 || g_.channels_out == 0) return;
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::avx512) {
    run_avx512(work);
    return;
  }
  if (path == system::VectorPath::avx2) {
    run_avx2(work);
    return;
  }
#endif
#if PELMORA_ARM_PATHS
  if (path == system::VectorPath::neon) {
    run_neon(work);
    return;
  }
#endif
  run_portable(work);
}

}  // namespace platform::segmentation
