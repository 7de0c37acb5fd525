#include "platform/segmentation/saliency.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace platform::segmentation {
namespace {

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};

// The second network's share of the mask where it meets the people (devset and photos
// without people, bench/README.md).
constexpr float kNearShare = 0.55f;

// The squared distance of every sample of one line to the nearest zero of `f` (squared
// distances along the line before it), by the lower envelope of parabolas (Felzenszwalb
// and Huttenlocher). `v` and `z` are scratch of n and n + 1.
void distance_line(const std::int64_t* f, std::int64_t* out, int n, std::vector<int>& v,
                   std::vector<double>& z) {
  constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() / 4;
  int k = -1;
  for (int q = 0; q < n; ++q) {
    if (f[q] >= kFar) continue;
    double s = 0;
    while (k >= 0) {
      const int p = v[static_cast<std::size_t>(k)];
      s = (static_cast<double>(f[q] + std::int64_t{q} * q) -
           static_cast<double>(f[p] + std::int64_t{p} * p)) /
          (2.0 * (q - p));
      if (s > z[static_cast<std::size_t>(k)]) break;
      --k;
    }
    ++k;
    v[static_cast<std::size_t>(k)] = q;
    z[static_cast<std::size_t>(k)] = k == 0 ? -1e300 : s;
    z[static_cast<std::size_t>(k) + 1] = 1e300;
  }
  if (k < 0) {
    std::fill(out, out + n, kFar);
    return;
  }
  int j = 0;
  for (int q = 0; q < n; ++q) {
    while (z[static_cast<std::size_t>(j) + 1] < q) ++j;
    const int p = v[static_cast<std::size_t>(j)];
    out[q] = std::int64_t{q - p} * (q - p) + f[p];
  }
}

}  // namespace

void normalise_saliency_input(float* rgb, std::size_t pixels) {
  float largest = 0.0f;
  for (std::size_t i = 0; i < pixels * 3; ++i) largest = std::max(largest, rgb[i]);
  // A black image stays black before the mean is taken, as the division would give NaN.
  const float scale = largest > 0.0f ? 1.0f / largest : 0.0f;
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      float& v = rgb[i * 3 + c];
      v = (v * scale - kMean[c]) / kDeviation[c];
    }
  }
}

void normalise_to_unit_range(float* map, std::size_t count) {
  if (count == 0) return;
  const auto [low, high] = std::minmax_element(map, map + count);
  const float lowest = *low, range = *high - *low;
  if (!(range > 0.0f)) {
    std::fill(map, map + count, 0.0f);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) map[i] = (map[i] - lowest) / range;
}

void fuse_near_people(GreyImage& recipe, const GreyImage& saliency, int reach) {
  // The second network's share, by distance d from the people: kNearShare (1 - d / (reach
  // + 1)), none beyond the reach, so that no step is left where it ends.
  std::vector<float> share(static_cast<std::size_t>(reach) + 1);
  for (int d = 0; d <= reach; ++d) {
    share[static_cast<std::size_t>(d)] =
        kNearShare * (1.0f - static_cast<float>(d) / static_cast<float>(reach + 1));
  }
  const int w = recipe.width, h = recipe.height;
  constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() / 4;
  const auto size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // Squared distances to the person region: down the columns, then along the rows.
  std::vector<std::int64_t> columns(size);
  for (std::size_t i = 0; i < size; ++i) columns[i] = recipe.pixels[i] > 127 ? 0 : kFar;
  std::vector<int> v(static_cast<std::size_t>(std::max(w, h)));
  std::vector<double> z(static_cast<std::size_t>(std::max(w, h)) + 1);
  std::vector<std::int64_t> line(static_cast<std::size_t>(h)), out(static_cast<std::size_t>(h));
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y)
      line[static_cast<std::size_t>(y)] = columns[static_cast<std::size_t>(y) * w + x];
    distance_line(line.data(), out.data(), h, v, z);
    for (int y = 0; y < h; ++y)
      columns[static_cast<std::size_t>(y) * w + x] = out[static_cast<std::size_t>(y)];
  }
  std::vector<std::int64_t> row(static_cast<std::size_t>(w));
  const std::int64_t limit = std::int64_t{reach} * reach;
  for (int y = 0; y < h; ++y) {
    std::int64_t* squared = columns.data() + static_cast<std::size_t>(y) * w;
    distance_line(squared, row.data(), w, v, z);
    std::uint8_t* mask = recipe.pixels.data() + static_cast<std::size_t>(y) * w;
    const std::uint8_t* second = saliency.pixels.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const std::int64_t squared_distance = row[static_cast<std::size_t>(x)];
      if (squared_distance > limit) continue;
      // The whole distance below, so that the share steps with it; exact for these sizes.
      const auto d = static_cast<std::size_t>(std::sqrt(static_cast<double>(squared_distance)));
      const float r = mask[x];
      const float fused = r + share[d] * (static_cast<float>(second[x]) - r);
      mask[x] = static_cast<std::uint8_t>(fused + 0.5f);  // NOLINT(bugprone-incorrect-roundings)
    }
  }
}

}  // namespace platform::segmentation
