/*
 * Chooses a decoder by the file's content and keeps two outcomes apart: an empty optional says
 * that the path gives no image, a failure that resources ran short. decode_first_image calls the
 * other function without a spare CPU and turns both outcomes into an empty result.
 */
#include "platform/image/decode_first_image.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "platform/image/input_file.h"
#include "platform/image/jpeg_decode.h"
#include "platform/image/png_decode.h"

namespace platform::image {

Expected<std::optional<DecodedImage>> decode_first_image_or_shortage(const std::string& path,
                                                                     int max_long_side,
                                                                     system::SpareCpus* spare) {
  // No copy can have a long side below 1, so the file is not even opened.
  if (max_long_side < 1) return std::optional<DecodedImage>();
  try {
    Expected<std::optional<UniqueFile>> file = open_regular_file(path);
    if (!file) return file.failure();
    if (!*file) return std::optional<DecodedImage>();
    std::FILE* stream = (*file)->get();
    switch (sniff_format(stream)) {
      case ImageFormat::png:
        return decode_png(stream, max_long_side, spare);
      case ImageFormat::jpeg:
        return decode_jpeg(stream, max_long_side);
      case ImageFormat::other:
        break;
    }
  } catch (const std::bad_alloc&) {
    // Catches a failed allocation from opening, sniffing or decoding alike; unwinding has
    // destroyed `file` by then.
    return Failure{std::system_category().message(ENOMEM)};
  }
  return std::optional<DecodedImage>();
}

std::optional<DecodedImage> decode_first_image(const std::string& path, int max_long_side) {
  Expected<std::optional<DecodedImage>> decoded =
      decode_first_image_or_shortage(path, max_long_side);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace platform::image
