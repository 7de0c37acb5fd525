#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/image/decode_first_image.h"
#include "platform/system/spare_cpus.h"

namespace platform::image {

// PNGs of at least this many pixels are worth a thread of their own for the inflate. The
// size alone decides, as it does for the bands of a mask.
inline constexpr std::int64_t kInflateAsideFromPixels = std::int64_t{1} << 22;

// Decodes the PNG image (the default image of an animated PNG) of `file`, read from its
// start, into a working copy as decode_first_image describes. Empty on any error. A big
// image may be inflated on a CPU borrowed from `spare`; the result is the same.
std::optional<DecodedImage> decode_png(std::FILE* file, int max_long_side,
                                       system::SpareCpus* spare = nullptr);

// The two ways decode_png reads a file, apart for comparing them. libspng reads every PNG.
// The fast path reads the 8-bit, non-interlaced grey, grey and alpha, RGB and RGBA images
// that photos almost always are, with ISA-L's inflate and vector unfiltering; it is empty
// for any other file and at the first thing it does not expect, where decode_png reads the
// file again with libspng, whose verdict stands. Whatever it decodes, it decodes to the
// same pixels as libspng. From `inflate_aside_from_pixels` pixels on, when `spare` lends
// a CPU, the stream is inflated on a thread of that CPU while the calling thread
// unfilters and shrinks, to the same pixels and verdicts.
std::optional<DecodedImage> decode_png_with_spng(std::FILE* file, int max_long_side);
std::optional<DecodedImage> decode_png_fast(
    std::FILE* file, int max_long_side, system::SpareCpus* spare = nullptr,
    std::int64_t inflate_aside_from_pixels = kInflateAsideFromPixels);

}  // namespace platform::image
