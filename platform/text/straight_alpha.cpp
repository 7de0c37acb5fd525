#include "platform/text/straight_alpha.h"

#include <algorithm>

namespace platform::text {

std::array<std::uint8_t, 4> straight_rgba_pixel(std::uint32_t premultiplied_argb) {
  const std::uint32_t a = premultiplied_argb >> 24;
  if (a == 0) return {0, 0, 0, 0};
  const auto unpremultiply = [a](std::uint32_t c) {
    // Cairo keeps c <= a; the bound guards against a pixel that breaks it.
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
  };
  return {unpremultiply((premultiplied_argb >> 16) & 0xFF),
          unpremultiply((premultiplied_argb >> 8) & 0xFF), unpremultiply(premultiplied_argb & 0xFF),
          static_cast<std::uint8_t>(a)};
}

}  // namespace platform::text
