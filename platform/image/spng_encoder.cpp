/*
 * Builds a libspng encoder by applying the header and options in turn; the first non-zero status
 * skips the remaining steps and becomes the Failure, and the context is freed on that return.
 */
#include "platform/image/spng_encoder.h"

#include <cerrno>
#include <system_error>

namespace platform::image {

Expected<SpngContext> make_spng_encoder(const SpngEncoding& encoding) {
  SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Failure{std::system_category().message(ENOMEM)};
  // Zeroed, so the interlace method left unset below is 0, none.
  spng_ihdr header{};
  header.width = encoding.width;
  header.height = encoding.height;
  header.bit_depth = 8;
  header.color_type = encoding.colour_type;
  int status = spng_set_ihdr(ctx.get(), &header);
  if (status == 0) status = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE);
  if (status == 0) {
    status = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, encoding.compression_level);
  }
  if (status == 0 && encoding.compression_strategy) {
    status =
        spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, *encoding.compression_strategy);
  }
  if (status != 0) return Failure{spng_strerror(status)};
  return ctx;
}

}  // namespace platform::image
