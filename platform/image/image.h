#pragma once

// Image codecs and scaling: streaming decode into a bounded working copy, and the
// PNG encodings the commands write.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "platform/image/atomic_file.h"
#include "platform/pixels.h"

namespace platform::image {

// Long side of the working copy kept of a decoded image.
inline constexpr int kWorkingLongSide = 1024;

struct DecodedImage {
  std::int64_t width = 0;  // the source's own pixel size
  std::int64_t height = 0;
  RgbImage working;  // area-averaged copy, long side at most the bound asked for
};

// Decodes the first image of the file at `path`, chosen by content (PNG or JPEG), row by
// row into an area-averaged copy whose long side is at most `max_long_side`; a smaller
// image is kept as it is. Alpha is dropped; grey is copied to the three channels.
// Empty when the path is not a regular file, cannot be opened, or holds no complete
// decodable image.
std::optional<DecodedImage> decode_first_image(const std::string& path,
                                               int max_long_side = kWorkingLongSide);

// Stretches `mask` bilinearly (half-pixel centres, independent axes) to exactly
// width x height and encodes it, row by row, as an 8-bit grey PNG into a file of the
// folder of `path` that takes that name only when committed (and is synced by then);
// dropped uncommitted, it leaves nothing behind.
Expected<AtomicFile> encode_grey_png_stretched(const GreyImage& mask, std::int64_t width,
                                               std::int64_t height, const std::string& path);

// Encodes straight-alpha 8-bit RGBA pixels (rows top to bottom, 4 bytes a pixel) as
// an RGBA PNG file in memory.
Expected<std::vector<std::uint8_t>> encode_rgba_png(const std::uint8_t* rgba, std::uint32_t width,
                                                    std::uint32_t height);

}  // namespace platform::image
