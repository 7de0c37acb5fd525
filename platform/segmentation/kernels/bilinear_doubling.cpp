// Built with -ffp-contract=off: a fused multiply-add would round differently.

#include "platform/segmentation/kernels/bilinear_doubling.h"

#include <algorithm>
#include <vector>

#include "platform/system/cpu_features.h"

namespace platform::segmentation {
namespace {

// One output coordinate: its two taps and the weight of the second. With half-pixel
// centres output o samples input (o + 0.5) / 2 - 0.5, exact in float; a tap outside the
// input is the edge one, where both taps are the same pixel.
struct Taps {
  std::size_t first, second;
  float weight;
};

Taps taps_of(std::size_t o, std::size_t size) {
  const float at = (static_cast<float>(o) + 0.5f) * 0.5f - 0.5f;
  const std::ptrdiff_t below = o == 0 ? -1 : static_cast<std::ptrdiff_t>((o - 1) / 2);
  const float weight = at - static_cast<float>(below);
  const std::size_t first = below < 0 ? 0 : static_cast<std::size_t>(below);
  const std::size_t second = std::min(static_cast<std::size_t>(below + 1), size - 1);
  return {first, second, weight};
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

// The doubling, with input rows along themselves once and the last two kept: output rows
// read rows i and i + 1.
[[gnu::always_inline]] inline void doubling(const float* input, float* output, std::size_t stride,
                                            std::size_t height, std::size_t width,
                                            std::size_t channels, const Taps* columns,
                                            float* rows) {
  const std::size_t row_floats = 2 * width * channels;
  std::size_t cached[2] = {static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)};
  for (std::size_t y = 0; y < 2 * height; ++y) {
    const Taps row = taps_of(y, height);
    const float* pair[2];
    for (int i = 0; i < 2; ++i) {
      const std::size_t r = i == 0 ? row.first : row.second;
      float* slot = rows + (r % 2) * row_floats;
      if (cached[r % 2] != r) {
        along_row(input + r * width * channels, columns, 2 * width, channels, slot);
        cached[r % 2] = r;
      }
      pair[i] = slot;
    }
    between_rows(pair[0], pair[1], row.weight, 2 * width, channels, stride,
                 output + y * 2 * width * stride);
  }
}

#if PELMORA_X86_PATHS
// The same loops, which the compiler widens to AVX2's vectors.
__attribute__((target("avx2"))) void doubling_avx2(const float* input, float* output,
                                                   std::size_t stride, std::size_t height,
                                                   std::size_t width, std::size_t channels,
                                                   const Taps* columns, float* rows) {
  doubling(input, output, stride, height, width, channels, columns, rows);
}

__attribute__((target("avx512f"))) void doubling_avx512(const float* input, float* output,
                                                        std::size_t stride, std::size_t height,
                                                        std::size_t width, std::size_t channels,
                                                        const Taps* columns, float* rows) {
  doubling(input, output, stride, height, width, channels, columns, rows);
}
#endif

void doubling_portable(const float* input, float* output, std::size_t stride, std::size_t height,
                       std::size_t width, std::size_t channels, const Taps* columns, float* rows) {
  doubling(input, output, stride, height, width, channels, columns, rows);
}

}  // namespace

void double_bilinear(const float* input, float* output, std::size_t out_pixel_stride,
                     std::size_t height, std::size_t width, std::size_t channels) {
  std::vector<Taps> columns(2 * width);
  for (std::size_t x = 0; x < 2 * width; ++x) columns[x] = taps_of(x, width);
  std::vector<float> rows(std::size_t{4} * width * channels);  // two rows of twice the width
#if PELMORA_X86_PATHS
  if (system::best_path(kDoublingPaths) == system::VectorPath::avx512) {
    doubling_avx512(input, output, out_pixel_stride, height, width, channels, columns.data(),
                    rows.data());
    return;
  }
  if (system::best_path(kDoublingPaths) == system::VectorPath::avx2) {
    doubling_avx2(input, output, out_pixel_stride, height, width, channels, columns.data(),
                  rows.data());
    return;
  }
#endif
  doubling_portable(input, output, out_pixel_stride, height, width, channels, columns.data(),
                    rows.data());
}

}  // namespace platform::segmentation
