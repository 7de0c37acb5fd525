#include "platform/image/png_decode.h"

#include <cstring>
#include <vector>

#include "platform/image/area_average.h"
#include "platform/image/decode_limits.h"
#include "platform/image/spng_context.h"
#include "platform/image/working_size.h"

namespace platform::image {
namespace {

struct RowFormat {
  int spng_format = SPNG_FMT_PNG;
  RowLayout layout;
};

// The stored samples where they can be read as they are (8 and 16-bit grey or colour,
// alpha skipped later), libspng's expansion to bytes otherwise (palette, 1-4 bit grey).
RowFormat row_format(const spng_ihdr& header) {
  const bool sixteen_bit = header.bit_depth == 16;
  switch (header.color_type) {
    case SPNG_COLOR_TYPE_INDEXED:
      return {SPNG_FMT_RGB8, {3, true, false}};
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (header.bit_depth < 8) return {SPNG_FMT_G8, {1, false, false}};
      return {SPNG_FMT_PNG, {1, false, sixteen_bit}};
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return {SPNG_FMT_PNG, {2, false, sixteen_bit}};
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return {SPNG_FMT_PNG, {3, true, sixteen_bit}};
    default:
      return {SPNG_FMT_PNG, {4, true, sixteen_bit}};
  }
}

}  // namespace

std::optional<DecodedImage> decode_png(std::FILE* file, int max_long_side) {
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  if (spng_set_image_limits(ctx.get(), kMaxSourceSide, kMaxSourceSide) != 0 ||
      spng_set_chunk_limits(ctx.get(), kMaxPngChunkCacheBytes, kMaxPngChunkCacheBytes) != 0 ||
      spng_set_png_file(ctx.get(), file) != 0) {
    return std::nullopt;
  }
  spng_ihdr header{};
  if (spng_get_ihdr(ctx.get(), &header) != 0) return std::nullopt;
  const std::int64_t width = header.width;
  const std::int64_t height = header.height;
  if (width * height > kMaxSourcePixels) return std::nullopt;

  const RowFormat format = row_format(header);
  std::size_t image_bytes = 0;
  if (spng_decoded_image_size(ctx.get(), format.spng_format, &image_bytes) != 0) {
    return std::nullopt;
  }
  const std::size_t row_bytes = image_bytes / header.height;
  if (spng_decode_image(ctx.get(), nullptr, 0, format.spng_format, SPNG_DECODE_PROGRESSIVE) != 0) {
    return std::nullopt;
  }

  const bool interlaced = header.interlace_method != SPNG_INTERLACE_NONE;
  const PixelSize target = working_size(width, height, max_long_side);
  AreaAverage average(width, height, target.width, target.height, format.layout, !interlaced);
  // 16-bit words keep 16-bit samples aligned.
  std::vector<std::uint16_t> row((row_bytes + 1) / 2);
  for (;;) {
    spng_row_info info{};
    if (spng_get_row_info(ctx.get(), &info) != 0) return std::nullopt;
    // An interlaced pass writes only its own pixels; the others must add nothing.
    if (interlaced) std::memset(row.data(), 0, row_bytes);
    void* destination = average.row_in_place(info.row_num);
    if (destination == nullptr) destination = row.data();
    const int status = spng_decode_row(ctx.get(), destination, row_bytes);
    if (status != 0 && status != SPNG_EOI) return std::nullopt;
    average.add_row(info.row_num, destination);
    if (status == SPNG_EOI) break;
  }
  // Reading on to IEND tells a complete file from one cut short after its pixels.
  if (spng_decode_chunks(ctx.get()) != 0) return std::nullopt;
  return DecodedImage{width, height, average.finish()};
}

}  // namespace platform::image
