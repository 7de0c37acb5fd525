#pragma once

#include <cstdio>
#include <optional>

#include "platform/image/decode_first_image.h"

namespace platform::image {

// Decodes the JPEG image of `file`, read from its start, into a working copy as
// decode_first_image describes. Any error or warning of libjpeg (corrupt data, premature
// end) leaves it empty.
std::optional<DecodedImage> decode_jpeg(std::FILE* file, int max_long_side);

}  // namespace platform::image
