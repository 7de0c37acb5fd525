#pragma once

// The emoji file's encoding: straight-alpha RGBA pixels as a PNG in memory.

#include <cstdint>
#include <vector>

#include "platform/expected.h"
#include "platform/pixels.h"

namespace platform::image {

// Encodes an image as an RGBA PNG file in memory. Fails on an empty image or one whose
// pixels do not fill its sides.
Expected<std::vector<std::uint8_t>> encode_rgba_png(const RgbaImage& image);

}  // namespace platform::image
