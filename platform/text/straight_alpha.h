#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform::text {

// One of Cairo's ARGB32 pixels (alpha in the top byte, colours premultiplied by it) as
// straight R, G, B, A bytes, each colour rounded to the nearest. Inline, with the opaque
// and the clear pixels, most of a glyph's, taken without a division.
inline std::array<std::uint8_t, 4> straight_rgba_pixel(std::uint32_t premultiplied_argb) {
  const std::uint32_t a = premultiplied_argb >> 24;
  const auto byte = [](std::uint32_t v) { return static_cast<std::uint8_t>(v); };
  // (c * 255 + 127) / 255 is c for every c up to 255.
  if (a == 255) {
    return {byte(premultiplied_argb >> 16), byte(premultiplied_argb >> 8), byte(premultiplied_argb),
            255};
  }
  if (a == 0) return {0, 0, 0, 0};
  const auto unpremultiply = [a](std::uint32_t c) {
    // Cairo keeps c <= a; the bound guards against a pixel that breaks it.
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
  };
  return {unpremultiply((premultiplied_argb >> 16) & 0xFF),
          unpremultiply((premultiplied_argb >> 8) & 0xFF), unpremultiply(premultiplied_argb & 0xFF),
          byte(a)};
}

}  // namespace platform::text
