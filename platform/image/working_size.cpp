/*
 * Shrinks in 64-bit integers, adding half the divisor to round to nearest: 1000 x 335 limited to
 * 100 gives (33500 + 500) / 1000 = 34, and the long side exactly 100.
 */
#include "platform/image/working_size.h"

#include <algorithm>

namespace platform::image {

PixelSize working_size(std::int64_t width, std::int64_t height, int max_long_side) {
  const std::int64_t long_side = std::max(width, height);
  if (long_side <= max_long_side) {
    return {static_cast<int>(width), static_cast<int>(height)};
  }
  const auto scaled = [&](std::int64_t side) {
    return static_cast<int>(
        std::max<std::int64_t>(1, (side * max_long_side + long_side / 2) / long_side));
  };
  return {scaled(width), scaled(height)};
}

}  // namespace platform::image
