#pragma once

// The region of the second, zoomed pass of the accurate level.

#include <climits>
#include <optional>
#include <span>
#include <vector>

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

// How many samples the zoomed pass fades across into the first one, on each side of its
// box: the margin the box added around the people, or none where the box meets the edge of
// the width x height image, as there is nothing to fade into.
struct FadeMargins {
  int left = 0, right = 0, top = 0, bottom = 0;
};
FadeMargins fade_margins(const ZoomRegion& region, int width, int height);

// The zoomed pass's weight along one side of its box, `length` samples: 1 between the
// margins, and across a margin of `before` (`after`) samples a linear ramp from 1 / (margin
// + 1) at the box's edge up to margin / (margin + 1), so that no step is larger than another.
std::vector<float> fade_ramp(int length, int before, int after);

}  // namespace platform::segmentation
