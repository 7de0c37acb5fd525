/*
 * Checks that the pixels fill the sides, lets libspng encode them into a buffer of its own and
 * copies that buffer into the vector returned. Bad input is reported with the system's text for
 * EINVAL, an encoding failure with libspng's text.
 */
#include "platform/image/encode_rgba_png.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/image/spng_encoder.h"

namespace platform::image {

Expected<std::vector<std::uint8_t>> encode_rgba_png(const RgbaImage& image) {
  // Comes before the casts, which would turn a side of -1 into 4294967295.
  if (image.width <= 0 || image.height <= 0) return Failure{std::system_category().message(EINVAL)};
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  // In 32 bits, 32768 x 32768 x 4 would wrap to 0 and match an empty vector.
  const std::uint64_t bytes = std::uint64_t{width} * height * 4;
  if (bytes != image.pixels.size()) return Failure{std::system_category().message(EINVAL)};
  // Adaptive row filters and zlib's slower levels cost more time than the few bytes
  // they save on these small images.
  Expected<SpngContext> encoder = make_spng_encoder({.width = width,
                                                     .height = height,
                                                     .colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                                                     .compression_level = 3,
                                                     .compression_strategy = std::nullopt});
  if (!encoder) return encoder.failure();
  SpngContext& ctx = *encoder;
  // Has to be set before encoding, or there is no buffer to fetch afterwards.
  int status = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (status == 0) {
    status = spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                               SPNG_ENCODE_FINALIZE);
  }
  if (status != 0) return Failure{spng_strerror(status)};
  std::size_t size = 0;
  // libspng hands the buffer over to the caller, who must free it; the owner does so on each
  // return.
  Owned<void, &std::free> buffer(spng_get_png_buffer(ctx.get(), &size, &status));
  if (!buffer) return Failure{spng_strerror(status != 0 ? status : SPNG_EINTERNAL)};
  const auto* begin = static_cast<const std::uint8_t*>(buffer.get());
  return std::vector<std::uint8_t>(begin, begin + size);
}

}  // namespace platform::image
