#pragma once

#include <cstdio>
#include <optional>

#include "platform/image/decode_first_image.h"

namespace platform::image {

// Decodes the PNG image (the default image of an animated PNG) of `file`, read from its
// start, into a working copy as decode_first_image describes. Empty on any error.
std::optional<DecodedImage> decode_png(std::FILE* file, int max_long_side);

}  // namespace platform::image
