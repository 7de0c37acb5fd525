#include "platform/image/write_grey_png.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/image/bilinear_stretch.h"
#include "platform/image/decode_limits.h"
#include "platform/image/grey_png_bands.h"
#include "platform/image/spng_encoder.h"
#include "platform/system/atomic_file.h"
#include "platform/system/write_all.h"

namespace platform::image {
namespace {

// Masks are long runs of black and white with short ramps between: run-length matching
// at zlib's fastest level packs them to about 1% with no row filter at all. Filters and
// harder compression save a few hundred kilobytes on a 24-megapixel mask but cost more
// time than the rest of writing it (see bench/).
constexpr int kCompressionLevel = 1;
constexpr int kCompressionStrategy = Z_RLE;

struct FdSink {
  int fd = -1;
  Expected<Done> written = Done{};  // the first failed write, if one failed
};

int write_to_fd(spng_ctx*, void* user, void* data, std::size_t length) {
  auto* sink = static_cast<FdSink*>(user);
  sink->written = system::write_all(sink->fd, {static_cast<const std::uint8_t*>(data), length});
  return sink->written ? 0 : SPNG_IO_ERROR;
}

Failure encoder_failure(int status, const FdSink& sink) {
  if (!sink.written) return sink.written.failure();
  return Failure{spng_strerror(status)};
}

// Streams the stretched mask row by row into the file as an 8-bit grey PNG.
Expected<Done> encode_stretched(const GreyImage& mask, std::int64_t width, std::int64_t height,
                                int fd) {
  Expected<SpngContext> encoder = make_spng_encoder({.width = static_cast<std::uint32_t>(width),
                                                     .height = static_cast<std::uint32_t>(height),
                                                     .colour_type = SPNG_COLOR_TYPE_GRAYSCALE,
                                                     .compression_level = kCompressionLevel,
                                                     .compression_strategy = kCompressionStrategy});
  if (!encoder) return encoder.failure();
  SpngContext& ctx = *encoder;
  FdSink sink{.fd = fd};
  int status = spng_set_png_stream(ctx.get(), write_to_fd, &sink);
  if (status == 0) {
    status = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                               SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  }
  if (status != 0) return encoder_failure(status, sink);

  BilinearStretch stretch(mask, width, height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width));
  for (std::int64_t y = 0; y < height; ++y) {
    stretch.row(y, row.data());
    status = spng_encode_row(ctx.get(), row.data(), row.size());
    // The last row finishes the file and says so with SPNG_EOI.
    if (status == SPNG_EOI && y == height - 1) return Done{};
    if (status != 0) return encoder_failure(status, sink);
  }
  return encoder_failure(SPNG_EINTERNAL, sink);
}

}  // namespace

Expected<platform::system::AtomicFile> encode_grey_png_stretched(
    const GreyImage& mask, std::int64_t width, std::int64_t height,
    const platform::system::FolderEntry& destination, system::SpareCpus* spare) {
  const bool mask_valid = mask.width > 0 && mask.height > 0 &&
                          mask.pixels.size() == static_cast<std::size_t>(mask.width) * mask.height;
  if (!mask_valid || width < 1 || height < 1 || width > kMaxSourceSide || height > kMaxSourceSide) {
    return Failure{std::system_category().message(EINVAL)};
  }
  Expected<platform::system::AtomicFile> file = platform::system::AtomicFile::create(destination);
  if (!file) return file.failure();
  const std::int64_t band_rows = rows_per_band(width, height);
  Expected<Done> encoded =
      band_rows > 0 ? encode_stretched_in_bands(mask, width, height, band_rows, file->fd(), spare)
                    : encode_stretched(mask, width, height, file->fd());
  if (!encoded) return encoded.failure();
  return file;
}

}  // namespace platform::image
