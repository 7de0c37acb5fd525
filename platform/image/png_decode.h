#pragma once

#include <cstdio>
#include <optional>

#include "platform/image/decode_first_image.h"

namespace platform::image {

// Decodes the PNG image (the default image of an animated PNG) of `file`, read from its
// start, into a working copy as decode_first_image describes. Empty on any error.
std::optional<DecodedImage> decode_png(std::FILE* file, int max_long_side);

// The two ways decode_png reads a file, apart for comparing them. libspng reads every PNG.
// The fast path reads the 8-bit, non-interlaced grey, grey and alpha, RGB and RGBA images
// that photos almost always are, with ISA-L's inflate and vector unfiltering; it is empty
// for any other file and at the first thing it does not expect, where decode_png reads the
// file again with libspng, whose verdict stands. Whatever it decodes, it decodes to the
// same pixels as libspng.
std::optional<DecodedImage> decode_png_with_spng(std::FILE* file, int max_long_side);
std::optional<DecodedImage> decode_png_fast(std::FILE* file, int max_long_side);

}  // namespace platform::image
