#pragma once

// Streaming decode of a photo into a bounded working copy.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/expected.h"
#include "platform/pixels.h"
#include "platform/system/spare_cpus.h"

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

// As decode_first_image, but a shortage of descriptors or memory while the file is opened
// or read is a failure (the system's description) rather than no image, since it says
// nothing about the file. A big PNG may be decoded with the help of a CPU borrowed from
// `spare`, when not null; the result is the same.
Expected<std::optional<DecodedImage>> decode_first_image_or_shortage(
    const std::string& path, int max_long_side = kWorkingLongSide,
    system::SpareCpus* spare = nullptr);

}  // namespace platform::image
