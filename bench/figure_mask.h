#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/pixels.h"

// Distance from the origin; plain sqrt, as hypot's care for huge values costs several
// times more and would stand out in instruction profiles of this tool.
inline double length(double x, double y) { return std::sqrt(x * x + y * y); }

// A standing figure, white on black with soft three-pixel edges, like a segmenter's mask.
inline platform::GreyImage figure_mask(int width, int height) {
  platform::GreyImage mask{width, height, std::vector<std::uint8_t>(std::size_t(width) * height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double body =
          length((x - width * 0.5) / (width * 0.2), (y - height * 0.7) / (height * 0.38));
      const double head =
          length((x - width * 0.5) / (width * 0.09), (y - height * 0.28) / (height * 0.14));
      const double outside = std::min((body - 1) * width * 0.2, (head - 1) * width * 0.09);
      mask.pixels[std::size_t(y) * width + x] =
          static_cast<std::uint8_t>(std::lround(std::clamp(0.5 - outside / 3, 0.0, 1.0) * 255));
    }
  }
  return mask;
}
