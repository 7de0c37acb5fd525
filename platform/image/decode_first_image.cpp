#include "platform/image/decode_first_image.h"

#include <new>

#include "platform/image/input_file.h"
#include "platform/image/jpeg_decode.h"
#include "platform/image/png_decode.h"

namespace platform::image {

std::optional<DecodedImage> decode_first_image(const std::string& path, int max_long_side) {
  if (max_long_side < 1) return std::nullopt;
  // An image whose working copy cannot be had within the memory left is passed over.
  try {
    std::optional<UniqueFile> file = open_regular_file(path);
    if (!file) return std::nullopt;
    switch (sniff_format(file->get())) {
      case ImageFormat::kPng:
        return decode_png(file->get(), max_long_side);
      case ImageFormat::kJpeg:
        return decode_jpeg(file->get(), max_long_side);
      case ImageFormat::kOther:
        break;
    }
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

}  // namespace platform::image
