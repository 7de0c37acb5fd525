#include "platform/segmentation/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>
#include <cstdlib>
#include <string>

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
  } else if (in > out && getenv("EXP") && std::string(getenv("EXP")) == "triangle") {
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
      taps.first.push_back(static_cast<int>(taps.index.size()));
      const double c = (i + 0.5) * scale;
      const int j0 = std::max(0, (int)std::floor(c - scale));
      const int j1 = std::min(in, (int)std::ceil(c + scale));
      double total = 0; std::vector<double> ws;
      for (int j = j0; j < j1; ++j) { double w = std::max(0.0, 1.0 - std::abs((j + 0.5 - c) / scale)); ws.push_back(w); total += w; }
      for (int j = j0; j < j1; ++j) { double w = ws[j - j0]; if (w <= 0) continue; taps.index.push_back(j); taps.weight.push_back((float)(w / total)); }
    }
  } else if (in > out && !(getenv("EXP") && std::string(getenv("EXP")) == "bilinear")) {
    // Area averaging: output i covers source [i*s, (i+1)*s) with s = in/out.
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
      taps.first.push_back(static_cast<int>(taps.index.size()));
      const double a = i * scale;
      const double b = (i + 1) * scale;
      const int j0 = static_cast<int>(std::floor(a));
      const int j1 = std::min(in, static_cast<int>(std::ceil(b)));
      for (int j = j0; j < j1; ++j) {
        const double overlap = std::min(b, j + 1.0) - std::max(a, static_cast<double>(j));
        if (overlap <= 0) continue;
        taps.index.push_back(j);
        taps.weight.push_back(static_cast<float>(overlap / scale));
      }
    }
  } else {
    // Bilinear, half-pixel centres, edges clamped.
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
      taps.first.push_back(static_cast<int>(taps.index.size()));
      const double x = std::max(0.0, (i + 0.5) * scale - 0.5);
      const int x0 = std::min(in - 1, static_cast<int>(std::floor(x)));
      const int x1 = std::min(in - 1, x0 + 1);
      const float f = static_cast<float>(x - x0);
      taps.index.push_back(x0);
      taps.weight.push_back(1.0f - f);
      if (x1 != x0 && f > 0.0f) {
        taps.index.push_back(x1);
        taps.weight.push_back(f);
      }
    }
  }
  taps.first.push_back(static_cast<int>(taps.index.size()));
  return taps;
}

// Separable stretch of `channels`-channel samples read through `at(x, y, c)`.
template <class Read>
void stretch(Read at, int in_width, int in_height, int channels, int out_width, int out_height,
             float scale, float* out) {
  const Taps tx = axis_taps(in_width, out_width);
  const Taps ty = axis_taps(in_height, out_height);
  const std::size_t row = static_cast<std::size_t>(out_width) * channels;
  // Horizontal pass over every source row.
  std::vector<float> rows(row * static_cast<std::size_t>(in_height));
  for (int y = 0; y < in_height; ++y) {
    float* dst = rows.data() + row * static_cast<std::size_t>(y);
    for (int x = 0; x < out_width; ++x) {
      for (int c = 0; c < channels; ++c) {
        float sum = 0.0f;
        for (int k = tx.first[x]; k < tx.first[x + 1]; ++k) {
          sum += tx.weight[k] * at(tx.index[k], y, c);
        }
        dst[static_cast<std::size_t>(x) * channels + c] = sum;
      }
    }
  }
  // Vertical pass.
  for (int y = 0; y < out_height; ++y) {
    float* dst = out + row * static_cast<std::size_t>(y);
    std::fill(dst, dst + row, 0.0f);
    for (int k = ty.first[y]; k < ty.first[y + 1]; ++k) {
      const float w = ty.weight[k] * scale;
      const float* src = rows.data() + row * static_cast<std::size_t>(ty.index[k]);
      for (std::size_t i = 0; i < row; ++i) dst[i] += w * src[i];
    }
  }
}

}  // namespace

void stretch_rgb(const RgbImage& image, Box box, int width, int height, float* out) {
  const std::uint8_t* base =
      image.pixels.data() + (static_cast<std::size_t>(box.y) * image.width + box.x) * 3;
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  stretch(
      [&](int x, int y, int c) -> float {
        return base[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3 + c];
      },
      box.width, box.height, 3, width, height, 1.0f / 255.0f, out);
}

void stretch_plane(const float* in, int in_width, int in_height, int out_width, int out_height,
                   float* out) {
  stretch(
      [&](int x, int y, int) -> float {
        return in[static_cast<std::size_t>(y) * in_width + x];
      },
      in_width, in_height, 1, out_width, out_height, 1.0f, out);
}

}  // namespace platform::segmentation
