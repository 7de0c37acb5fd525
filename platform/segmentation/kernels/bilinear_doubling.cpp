// Built with -ffp-contract=off: a fused multiply-add would round differently.

#include "platform/segmentation/kernels/bilinear_doubling.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/system/cpu_features.h"

namespace platform::segmentation {
namespace {

// One output coordinate: its two taps and the weight of the second. With half-pixel
// centres output o of `out` samples input at = (o + 0.5) * in / out - 0.5 (exact in float
// where in / out is a power of two, as U-2-Netp's are); a tap outside the input is the
// edge one, where both taps are the same pixel.
struct Taps {
  std::size_t first, second;
  float weight;
};

Taps taps_of(std::size_t o, std::size_t size, float scale) {
  const float at = (static_cast<float>(o) + 0.5f) * scale - 0.5f;
  const float below = std::floor(at);
  const float weight = at - below;
  if (below < 0.0f) return {0, 0, weight};
  const auto first = std::min(static_cast<std::size_t>(below), size - 1);
  return {first, std::min(first + 1, size - 1), weight};
}

// An input row interpolated along itself to the output's width.
[[gnu::always_inline]] inline void along_row(const float* row, const Taps* columns,
                                             std::size_t width_out, std::size_t channels,
                                             float* out) {
  for (std::size_t x = 0; x < width_out; ++x, out += channels) {
    const float* l = row + columns[x].first * channels;
    const float* r = row + columns[x].second * channels;
    const float a = columns[x].weight;
    for (std::size_t c = 0; c < channels; ++c) out[c] = l[c] + (r[c] - l[c]) * a;
  }
}

[[gnu::always_inline]] inline void between_rows(const float* t, const float* u, float b,
                                                std::size_t count, float* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = t[i] + (u[i] - t[i]) * b;
}

// The same, into pixels `stride` floats apart.
[[gnu::always_inline]] inline void between_rows(const float* t, const float* u, float b,
                                                std::size_t pixels, std::size_t channels,
                                                std::size_t stride, float* out) {
  if (stride == channels) {
    between_rows(t, u, b, pixels * channels, out);
    return;
  }
  for (std::size_t p = 0; p < pixels; ++p, t += channels, u += channels, out += stride) {
    between_rows(t, u, b, channels, out);
  }
}

// The resize, with input rows along themselves once and the last two kept: output rows
// read rows i and i + 1.
[[gnu::always_inline]] inline void resizing(const float* input, float* output, std::size_t stride,
                                            const ResizeGeometry& g, const Taps* columns,
                                            const Taps* lines, float* rows) {
  const std::size_t row_floats = g.out_w * g.channels;
  std::size_t cached[2] = {static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)};
  for (std::size_t y = 0; y < g.out_h; ++y) {
    const Taps row = lines[y];
    const float* pair[2];
    for (int i = 0; i < 2; ++i) {
      const std::size_t r = i == 0 ? row.first : row.second;
      float* slot = rows + (r % 2) * row_floats;
      if (cached[r % 2] != r) {
        along_row(input + r * g.in_w * g.channels, columns, g.out_w, g.channels, slot);
        cached[r % 2] = r;
      }
      pair[i] = slot;
    }
    between_rows(pair[0], pair[1], row.weight, g.out_w, g.channels, stride,
                 output + y * g.out_w * stride);
  }
}

#if PELMORA_X86_PATHS
// The same loops, which the compiler widens to AVX2's vectors.
__attribute__((target("avx2"))) void resizing_avx2(const float* input, float* output,
                                                   std::size_t stride, const ResizeGeometry& g,
                                                   const Taps* columns, const Taps* lines,
                                                   float* rows) {
  resizing(input, output, stride, g, columns, lines, rows);
}

__attribute__((target("avx512f"))) void resizing_avx512(const float* input, float* output,
                                                        std::size_t stride, const ResizeGeometry& g,
                                                        const Taps* columns, const Taps* lines,
                                                        float* rows) {
  resizing(input, output, stride, g, columns, lines, rows);
}
#endif

void resizing_portable(const float* input, float* output, std::size_t stride,
                       const ResizeGeometry& g, const Taps* columns, const Taps* lines,
                       float* rows) {
  resizing(input, output, stride, g, columns, lines, rows);
}

}  // namespace

void resize_bilinear(const ResizeGeometry& g, const float* input, float* output,
                     std::size_t out_pixel_stride) {
  const float scale_x = static_cast<float>(g.in_w) / static_cast<float>(g.out_w);
  const float scale_y = static_cast<float>(g.in_h) / static_cast<float>(g.out_h);
  std::vector<Taps> columns(g.out_w), lines(g.out_h);
  for (std::size_t x = 0; x < g.out_w; ++x) columns[x] = taps_of(x, g.in_w, scale_x);
  for (std::size_t y = 0; y < g.out_h; ++y) lines[y] = taps_of(y, g.in_h, scale_y);
  std::vector<float> rows(2 * g.out_w * g.channels);  // two input rows at the output's width
#if PELMORA_X86_PATHS
  if (system::best_path(kDoublingPaths) == system::VectorPath::avx512) {
    resizing_avx512(input, output, out_pixel_stride, g, columns.data(), lines.data(), rows.data());
    return;
  }
  if (system::best_path(kDoublingPaths) == system::VectorPath::avx2) {
    resizing_avx2(input, output, out_pixel_stride, g, columns.data(), lines.data(), rows.data());
    return;
  }
#endif
  resizing_portable(input, output, out_pixel_stride, g, columns.data(), lines.data(), rows.data());
}

void double_bilinear(const float* input, float* output, std::size_t out_pixel_stride,
                     std::size_t height, std::size_t width, std::size_t channels) {
  resize_bilinear({.in_h = height,
                   .in_w = width,
                   .out_h = 2 * height,
                   .out_w = 2 * width,
                   .channels = channels},
                  input, output, out_pixel_stride);
}

}  // namespace platform::segmentation
