#include "platform/segmentation/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/system/cpu_features.h"

#if PELMORA_X86_PATHS
#include <emmintrin.h>
#endif

namespace platform::segmentation {
namespace {

// The source samples that make each output sample of one axis: output i is the sum of
// weight[k] * in[index[k]] for k in [first[i], first[i+1]).
struct Taps {
  std::vector<int> first;
  std::vector<int> index;
  std::vector<float> weight;
};

Taps axis_taps(int in, int out) {
  Taps taps;
  taps.first.reserve(static_cast<std::size_t>(out) + 1);
  if (in == out) {
    for (int i = 0; i < out; ++i) {
      taps.first.push_back(i);
      taps.index.push_back(i);
      taps.weight.push_back(1.0f);
    }
  } else {
    // Bilinear, half-pixel centres, edges clamped (also when shrinking: then samples
    // between the two taps are passed over).
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
      taps.first.push_back(static_cast<int>(taps.index.size()));
      const double x = std::clamp((i + 0.5) * scale - 0.5, 0.0, in - 1.0);
      const int x0 = static_cast<int>(std::floor(x));
      const float f = static_cast<float>(x - x0);
      taps.index.push_back(x0);
      taps.weight.push_back(1.0f - f);
      if (f > 0.0f) {
        taps.index.push_back(x0 + 1);
        taps.weight.push_back(f);
      }
    }
  }
  taps.first.push_back(static_cast<int>(taps.index.size()));
  return taps;
}

// The horizontal taps as one pair per output sample, w0 * in[i0] + w1 * in[i1], for a loop
// without branches. Where one sample suffices, w1 is 0 and i1 = i0: the exact zero that
// adds leaves every sum as the general loop makes it.
struct TapPair {
  int i0;
  int i1;
  float w0;
  float w1;
};

std::vector<TapPair> paired(const Taps& taps) {
  std::vector<TapPair> pairs(taps.first.size() - 1);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto k = static_cast<std::size_t>(taps.first[i]);
    const bool two = taps.first[i + 1] - taps.first[i] == 2;
    pairs[i] = {taps.index[k], two ? taps.index[k + 1] : taps.index[k], taps.weight[k],
                two ? taps.weight[k + 1] : 0.0f};
  }
  return pairs;
}

// The horizontal taps, as pairs and again as columns of each field (for loops that load
// the weights of four samples at once).
struct RowTaps {
  std::vector<TapPair> pairs;
  std::vector<int> i0, i1;
  std::vector<float> w0, w1;
};

RowTaps row_taps(int in, int out) {
  RowTaps taps{paired(axis_taps(in, out)), {}, {}, {}, {}};
  for (const TapPair& tap : taps.pairs) {
    taps.i0.push_back(tap.i0);
    taps.i1.push_back(tap.i1);
    taps.w0.push_back(tap.w0);
    taps.w1.push_back(tap.w1);
  }
  return taps;
}

// Output samples begin .. end-1 of one source row of `C`-channel samples stretched
// horizontally: dst[x C + c] = w0 * line[i0 C + c] + w1 * line[i1 C + c].
template <int C, class T>
void stretch_samples(const T* line, const std::vector<TapPair>& taps, std::size_t begin,
                     std::size_t end, float* dst) {
  for (std::size_t x = begin; x < end; ++x) {
    const TapPair& tap = taps[x];
    const T* p0 = line + static_cast<std::size_t>(tap.i0) * C;
    const T* p1 = line + static_cast<std::size_t>(tap.i1) * C;
    for (int c = 0; c < C; ++c) {
      dst[x * C + c] = tap.w0 * static_cast<float>(p0[c]) + tap.w1 * static_cast<float>(p1[c]);
    }
  }
}

#if PELMORA_X86_PATHS
// RGB bytes, a pixel at a time in one vector: the same products and sum in each lane as the
// scalar loop, so the same floats. Each pixel's load reads one byte past it and its store
// writes one float past it, so the pixels that read the last source pixel the row uses
// (whose byte past may lie beyond the image) and the last output pixel (whose float past
// lies beyond the row) take the scalar loop.
__attribute__((target("sse2"))) void stretch_rgb_row_sse2(const std::uint8_t* line,
                                                          const RowTaps& row_taps, float* dst) {
  const std::vector<TapPair>& taps = row_taps.pairs;
  std::size_t vector_end = taps.empty() ? 0 : taps.size() - 1;
  const int last_source = std::max(taps.empty() ? 0 : taps.back().i1, 0);
  while (vector_end > 0 && taps[vector_end - 1].i1 >= last_source) --vector_end;
  const __m128i zero = _mm_setzero_si128();
  const auto pixel = [&](int index) {
    std::int32_t bytes = 0;
    std::memcpy(&bytes, line + static_cast<std::size_t>(index) * 3, sizeof bytes);
    const __m128i wide = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(wide, zero));
  };
  for (std::size_t x = 0; x < vector_end; ++x) {
    const TapPair& tap = taps[x];
    const __m128 sum = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(tap.w0), pixel(tap.i0)),
                                  _mm_mul_ps(_mm_set1_ps(tap.w1), pixel(tap.i1)));
    _mm_storeu_ps(dst + x * 3, sum);
  }
  stretch_samples<3>(line, taps, vector_end, taps.size(), dst);
}

// Float samples, four at a time: the two gathered, the weights loaded, the same products
// and sum as the scalar loop.
__attribute__((target("sse2"))) void stretch_plane_row_sse2(const float* line, const RowTaps& taps,
                                                            float* dst) {
  const std::size_t count = taps.pairs.size();
  std::size_t x = 0;
  const int* i0 = taps.i0.data();
  const int* i1 = taps.i1.data();
  for (; x + 4 <= count; x += 4) {
    const __m128 a = _mm_setr_ps(line[i0[x]], line[i0[x + 1]], line[i0[x + 2]], line[i0[x + 3]]);
    const __m128 b = _mm_setr_ps(line[i1[x]], line[i1[x + 1]], line[i1[x + 2]], line[i1[x + 3]]);
    _mm_storeu_ps(dst + x, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(taps.w0.data() + x), a),
                                      _mm_mul_ps(_mm_loadu_ps(taps.w1.data() + x), b)));
  }
  stretch_samples<1>(line, taps.pairs, x, count, dst);
}
#endif

// One source row stretched horizontally on `path`: RGB bytes and float planes have an SSE2
// loop, which makes the same floats as the portable one.
template <int C, class T>
void stretch_row(const T* line, const RowTaps& taps, float* dst, system::VectorPath path) {
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::sse2) {
    if constexpr (C == 3 && std::is_same_v<T, std::uint8_t>) {
      stretch_rgb_row_sse2(line, taps, dst);
      return;
    }
    if constexpr (C == 1 && std::is_same_v<T, float>) {
      stretch_plane_row_sse2(line, taps, dst);
      return;
    }
  }
#else
  (void)path;
#endif
  stretch_samples<C>(line, taps.pairs, 0, taps.pairs.size(), dst);
}

// The horizontal pass of a separable stretch of rows of `C`-channel samples, source rows
// `stride` samples apart: only the source rows that the vertical taps read, each stretched
// once, into one slot each. `taps` gets each output row's pair of slots, its weights
// multiplied by `scale`.
template <int C, class T>
std::unique_ptr<float[]> horizontal_pass(const T* src, std::size_t stride, int in_width,
                                         int in_height, int out_width, int out_height, float scale,
                                         std::vector<PlaneStretch::RowTap>& taps) {
  const RowTaps tx = row_taps(in_width, out_width);
  const Taps ty = axis_taps(in_height, out_height);
  const std::size_t row = static_cast<std::size_t>(out_width) * C;

  std::vector<int> slot(static_cast<std::size_t>(in_height), -1);
  int slots = 0;
  for (int index : ty.index) {
    if (slot[static_cast<std::size_t>(index)] < 0) slot[static_cast<std::size_t>(index)] = slots++;
  }
  auto rows = std::make_unique_for_overwrite<float[]>(row * static_cast<std::size_t>(slots));
  const system::VectorPath path = system::best_path(kResamplePaths);
  for (int y = 0; y < in_height; ++y) {
    if (slot[static_cast<std::size_t>(y)] < 0) continue;
    stretch_row<C>(src + stride * static_cast<std::size_t>(y), tx,
                   rows.get() + row * static_cast<std::size_t>(slot[static_cast<std::size_t>(y)]),
                   path);
  }
  const auto offset = [&](int index) {
    return row * static_cast<std::size_t>(slot[static_cast<std::size_t>(index)]);
  };
  taps.clear();
  for (const TapPair& tap : paired(ty)) {
    taps.push_back({offset(tap.i0), offset(tap.i1), tap.w0 * scale, tap.w1 * scale});
  }
  return rows;
}

// Samples begin .. end-1 of one output row, in the same order of operations as the
// horizontal pass.
void vertical_pass(const float* rows, const PlaneStretch::RowTap& tap, std::size_t begin,
                   std::size_t end, float* out) {
  const float w0 = tap.w0;
  const float w1 = tap.w1;
  const float* __restrict r0 = rows + tap.row0 + begin;
  const float* __restrict r1 = rows + tap.row1 + begin;
  float* __restrict dst = out;
  for (std::size_t i = 0; i < end - begin; ++i) dst[i] = w0 * r0[i] + w1 * r1[i];
}

// Separable stretch of rows of `C`-channel samples, each value multiplied by `scale`.
template <int C, class T>
void stretch(const T* src, std::size_t stride, int in_width, int in_height, int out_width,
             int out_height, float scale, float* out) {
  std::vector<PlaneStretch::RowTap> taps;
  const auto rows =
      horizontal_pass<C>(src, stride, in_width, in_height, out_width, out_height, scale, taps);
  const std::size_t row = static_cast<std::size_t>(out_width) * C;
  for (const PlaneStretch::RowTap& tap : taps) {
    vertical_pass(rows.get(), tap, 0, row, out);
    out += row;
  }
}

}  // namespace

void stretch_rgb(const RgbImage& image, Box box, int width, int height, float* out) {
  const std::uint8_t* base =
      image.pixels.data() + (static_cast<std::size_t>(box.y) * image.width + box.x) * 3;
  stretch<3>(base, static_cast<std::size_t>(image.width) * 3, box.width, box.height, width, height,
             1.0f / 255.0f, out);
}

void stretch_plane(const float* in, int in_width, int in_height, int out_width, int out_height,
                   float* out) {
  stretch<1>(in, static_cast<std::size_t>(in_width), in_width, in_height, out_width, out_height,
             1.0f, out);
}

PlaneStretch::PlaneStretch(const float* in, int in_width, int in_height, int out_width,
                           int out_height)
    : rows_(horizontal_pass<1>(in, static_cast<std::size_t>(in_width), in_width, in_height,
                               out_width, out_height, 1.0f, taps_)) {}

void PlaneStretch::row(int y, int begin, int end, float* out) const {
  vertical_pass(rows_.get(), taps_[static_cast<std::size_t>(y)], static_cast<std::size_t>(begin),
                static_cast<std::size_t>(end), out);
}

}  // namespace platform::segmentation
