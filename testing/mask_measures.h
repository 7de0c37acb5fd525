#pragma once

// Measures of person masks and probability maps, shared by the engine's and the command's tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

// Mean value over rows r0..r1 and columns c0..c1 (inclusive) of a plane `width` values wide.
template <class T>
double region_mean(const std::vector<T>& plane, std::size_t width, int r0, int r1, int c0, int c1) {
  double sum = 0;
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) sum += plane[static_cast<std::size_t>(r) * width + c];
  }
  return sum / ((r1 - r0 + 1) * (c1 - c0 + 1));
}

// The same over a one-byte-a-pixel mask (platform::GreyImage, a grey PngFile).
template <class Mask>
double region_mean(const Mask& mask, int r0, int r1, int c0, int c1) {
  return region_mean(mask.pixels, mask.width, r0, r1, c0, c1);
}

// Share of a mask's pixels above 127: the part taken for person.
template <class Mask>
double person_share(const Mask& mask) {
  const auto count = std::count_if(mask.pixels.begin(), mask.pixels.end(),
                                   [](std::uint8_t value) { return value > 127; });
  return static_cast<double>(count) / static_cast<double>(mask.pixels.size());
}

}  // namespace testing_support
