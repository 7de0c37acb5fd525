#include "platform/segmentation/zoom_box.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace platform::segmentation {
namespace {

constexpr float kPerson = 0.5f;
constexpr double kMargin = 0.25;
constexpr std::int64_t kMaxAreaNumerator = 7, kMaxAreaDenominator = 10;

}  // namespace

std::optional<ZoomRegion> zoom_box(std::span<const float> map, int width, int height) {
  // Columns x0 .. x1-1, rows y0 .. y1-1.
  int x0 = width, x1 = 0, y0 = height, y1 = 0;
  for (int y = 0; y < height; ++y) {
    const float* row = map.data() + static_cast<std::size_t>(y) * width;
    const float* end = row + width;
    const float* first = std::find_if(row, end, [](float p) { return p > kPerson; });
    if (first == end) continue;
    const float* last =
        std::find_if(std::reverse_iterator(end), std::reverse_iterator(first), [](float p) {
          return p > kPerson;
        }).base();
    x0 = std::min(x0, static_cast<int>(first - row));
    x1 = std::max(x1, static_cast<int>(last - row));
    y0 = std::min(y0, y);
    y1 = y + 1;
  }
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const double margin_x = kMargin * (x1 - x0);
  const double margin_y = kMargin * (y1 - y0);
  const int gx0 = std::max(0, static_cast<int>(std::floor(x0 - margin_x)));
  const int gx1 = std::min(width, static_cast<int>(std::ceil(x1 + margin_x)));
  const int gy0 = std::max(0, static_cast<int>(std::floor(y0 - margin_y)));
  const int gy1 = std::min(height, static_cast<int>(std::ceil(y1 + margin_y)));
  const Box box{gx0, gy0, gx1 - gx0, gy1 - gy0};
  // More than 7/10 of the area, compared exactly.
  if (std::int64_t{box.width} * box.height * kMaxAreaDenominator >
      std::int64_t{width} * height * kMaxAreaNumerator) {
    return std::nullopt;
  }
  return ZoomRegion{box, {x0, y0, x1 - x0, y1 - y0}};
}

}  // namespace platform::segmentation
