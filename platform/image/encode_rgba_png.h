#pragma once

// The emoji file's encoding: straight-alpha RGBA pixels as a PNG in memory.

#include <cstdint>
#include <vector>

#include "platform/expected.h"

namespace platform::image {

// Encodes straight-alpha 8-bit RGBA pixels (rows top to bottom, 4 bytes a pixel) as
// an RGBA PNG file in memory.
Expected<std::vector<std::uint8_t>> encode_rgba_png(const std::uint8_t* rgba, std::uint32_t width,
                                                    std::uint32_t height);

}  // namespace platform::image
