#pragma once

// The region of the second, zoomed pass of the accurate level.

#include <climits>
#include <optional>
#include <span>

#include "platform/segmentation/resample.h"
#include "platform/system/cpu_features.h"

namespace platform::segmentation {

// The vector paths of the search for people along a row.
inline constexpr system::VectorPath kZoomBoxPaths[] = {system::VectorPath::portable,
                                                       system::VectorPath::sse2};

struct ZoomRegion {
  Box box;     // where the zoomed pass looks
  Box people;  // the pixels above 0.5, inside `box`
};

// The box of a map's pixels above 0.5, gathered a row at a time.
class PersonBounds {
 public:
  // Row y of the map.
  void add_row(std::span<const float> row, int y);

  // Columns x0 .. x1-1, rows y0 .. y1-1; empty when x1 <= x0.
  int x0 = INT_MAX, x1 = 0, y0 = INT_MAX, y1 = 0;
};

// The box of the pixels of a width x height map of person probabilities above 0.5, grown
// by a quarter of its height above and below and a quarter of its width left and right,
// rounded outwards and clamped to the map. Empty when no pixel is above 0.5, or when the
// grown box covers more than 0.7 of the map (a zoom would gain little).
std::optional<ZoomRegion> zoom_box(const PersonBounds& people, int width, int height);

// The same of a whole map.
std::optional<ZoomRegion> zoom_box(std::span<const float> map, int width, int height);

}  // namespace platform::segmentation
