#include "platform/segmentation/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

// Separable stretch of rows of `C`-channel samples: source rows `stride` samples apart,
// each value multiplied by `scale`. Only the source rows that the vertical taps read are
// stretched horizontally.
template <int C, class T>
void stretch(const T* src, std::size_t stride, int in_width, int in_height, int out_width,
             int out_height, float scale, float* out) {
  const std::vector<TapPair> tx = paired(axis_taps(in_width, out_width));
  const Taps ty = axis_taps(in_height, out_height);
  const std::size_t row = static_cast<std::size_t>(out_width) * C;

  // Horizontal pass, into one slot per source row read.
  std::vector<int> slot(static_cast<std::size_t>(in_height), -1);
  int slots = 0;
  for (int index : ty.index) {
    if (slot[static_cast<std::size_t>(index)] < 0) slot[static_cast<std::size_t>(index)] = slots++;
  }
  const auto rows = std::make_unique_for_overwrite<float[]>(row * static_cast<std::size_t>(slots));
  for (int y = 0; y < in_height; ++y) {
    if (slot[static_cast<std::size_t>(y)] < 0) continue;
    const T* line = src + stride * static_cast<std::size_t>(y);
    float* dst = rows.get() + row * static_cast<std::size_t>(slot[static_cast<std::size_t>(y)]);
    for (std::size_t x = 0; x < tx.size(); ++x) {
      const TapPair& tap = tx[x];
      const T* p0 = line + static_cast<std::size_t>(tap.i0) * C;
      const T* p1 = line + static_cast<std::size_t>(tap.i1) * C;
      for (int c = 0; c < C; ++c) {
        dst[x * C + c] = tap.w0 * static_cast<float>(p0[c]) + tap.w1 * static_cast<float>(p1[c]);
      }
    }
  }

  // Vertical pass, in the same order of operations as the horizontal one.
  const auto stretched_row = [&](int index) {
    return rows.get() + row * static_cast<std::size_t>(slot[static_cast<std::size_t>(index)]);
  };
  for (const TapPair& tap : paired(ty)) {
    const float w0 = tap.w0 * scale;
    const float w1 = tap.w1 * scale;
    const float* __restrict r0 = stretched_row(tap.i0);
    const float* __restrict r1 = stretched_row(tap.i1);
    float* __restrict dst = out;
    for (std::size_t i = 0; i < row; ++i) dst[i] = w0 * r0[i] + w1 * r1[i];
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

}  // namespace platform::segmentation
