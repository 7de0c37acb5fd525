#pragma once

#include <cstdint>

namespace platform::image {

struct PixelSize {
  int width = 0;
  int height = 0;
};

// The size of the working copy of a width x height image: the same size when its long side
// is at most `max_long_side`, otherwise long side `max_long_side` and the short side in
// proportion, rounded, at least 1. Both arguments must be positive.
PixelSize working_size(std::int64_t width, std::int64_t height, int max_long_side);

}  // namespace platform::image
