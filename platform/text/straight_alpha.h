#pragma once

#include <array>
#include <cstdint>

namespace platform::text {

// One of Cairo's ARGB32 pixels (alpha in the top byte, colours premultiplied by it) as
// straight R, G, B, A bytes, each colour rounded to the nearest.
std::array<std::uint8_t, 4> straight_rgba_pixel(std::uint32_t premultiplied_argb);

}  // namespace platform::text
