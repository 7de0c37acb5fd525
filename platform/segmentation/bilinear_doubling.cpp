// Built with -ffp-contract=off: a fused multiply-add would round differently.

#include "platform/segmentation/bilinear_doubling.h"

#include <algorithm>
#include <vector>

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
__attribute__((target_clones("avx2", "default"))) void along_row(const float* row,
                                                                 const Taps* columns,
                                                                 std::size_t width_out,
                                                                 std::size_t channels, float* out) {
  for (std::size_t x = 0; x < width_out; ++x, out += channels) {
    const float* l = row + columns[x].first * channels;
    const float* r = row + columns[x].second * channels;
    const float a = columns[x].weight;
    for (std::size_t c = 0; c < channels; ++c) out[c] = l[c] + (r[c] - l[c]) * a;
  }
}

__attribute__((target_clones("avx2", "default"))) void between_rows(const float* t, const float* u,
                                                                    float b, std::size_t count,
                                                                    float* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = t[i] + (u[i] - t[i]) * b;
}

}  // namespace

void double_bilinear(const float* input, float* output, std::size_t height, std::size_t width,
                     std::size_t channels) {
  std::vector<Taps> columns(2 * width);
  for (std::size_t x = 0; x < 2 * width; ++x) columns[x] = taps_of(x, width);
  // Each input row along itself once, the last two kept: output rows read rows i, i + 1.
  const std::size_t row_floats = 2 * width * channels;
  std::vector<float> rows(2 * row_floats);
  std::size_t cached[2] = {static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)};
  auto row_of = [&](std::size_t r) -> const float* {
    float* slot = rows.data() + (r % 2) * row_floats;
    if (cached[r % 2] != r) {
      along_row(input + r * width * channels, columns.data(), 2 * width, channels, slot);
      cached[r % 2] = r;
    }
    return slot;
  };
  for (std::size_t y = 0; y < 2 * height; ++y) {
    const Taps row = taps_of(y, height);
    const float* t = row_of(row.first);
    const float* u = row_of(row.second);
    between_rows(t, u, row.weight, row_floats, output + y * row_floats);
  }
}

}  // namespace platform::segmentation
