#pragma once

// The region of the second, zoomed pass of the accurate level.

#include <optional>
#include <span>

#include "platform/segmentation/resample.h"

namespace platform::segmentation {

struct ZoomRegion {
  Box box;     // where the zoomed pass looks
  Box people;  // the pixels above 0.5, inside `box`
};

// The box of the pixels of `map` (width x height person probabilities) above 0.5, grown
// by a quarter of its height above and below and a quarter of its width left and right,
// rounded outwards and clamped to the map. Empty when no pixel is above 0.5, or when the
// grown box covers more than 0.7 of the map (a zoom would gain little).
std::optional<ZoomRegion> zoom_box(std::span<const float> map, int width, int height);

}  // namespace platform::segmentation
