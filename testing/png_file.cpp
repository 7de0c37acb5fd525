/*
 * Reads PNG files into plain structs and writes them back for tests. The three readers share one
 * decoder and differ only in the output format they ask of libspng; a failure at any of its steps
 * gives an empty result. Writing goes the other way, through the shared fixture encoder.
 */
#include "testing/png_file.h"

#include <spng.h>

#include "platform/image/spng_context.h"
#include "testing/png_fixtures.h"
#include "testing/temp_dir.h"

namespace testing_support {
namespace {

using platform::image::SpngContext;

// `format` is SPNG_FMT_PNG (as stored), SPNG_FMT_RGBA8 or SPNG_FMT_RGB8.
std::optional<PngFile> decode(const std::string& path, int format) {
  // Stays alive for the whole function, as libspng reads from this memory without copying it.
  const std::string bytes = read_file(path);
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx || spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), format, &size) != 0) return std::nullopt;
  PngFile png;
  png.width = ihdr.width;
  png.height = ihdr.height;
  // The header fields describe the pixels returned, not the file: a palette image decoded as RGBA8
  // reports colour type 6 and depth 8.
  png.color_type = format == SPNG_FMT_RGBA8  ? int{SPNG_COLOR_TYPE_TRUECOLOR_ALPHA}
                   : format == SPNG_FMT_RGB8 ? int{SPNG_COLOR_TYPE_TRUECOLOR}
                                             : int{ihdr.color_type};
  png.bit_depth = format == SPNG_FMT_PNG ? ihdr.bit_depth : 8;
  png.pixels.resize(size);
  // A file damaged in its image data fails only here, after its header has been accepted; the
  // partly filled pixels are dropped.
  if (spng_decode_image(ctx.get(), png.pixels.data(), size, format, 0) != 0) return std::nullopt;
  return png;
}

}  // namespace

std::optional<PngFile> read_png(const std::string& path) { return decode(path, SPNG_FMT_PNG); }

std::optional<PngFile> read_png_rgba8(const std::string& path) {
  return decode(path, SPNG_FMT_RGBA8);
}

std::optional<PngFile> read_png_rgb8(const std::string& path) {
  return decode(path, SPNG_FMT_RGB8);
}

void write_png(const std::string& path, std::uint32_t width, std::uint32_t height, int color_type,
               const std::vector<std::uint8_t>& pixels) {
  namespace fixtures = testing_support::fixtures;
  fixtures::PngPicture picture;
  picture.width = width;
  picture.height = height;
  picture.color_type = color_type;
  // Widens each byte to the 16-bit samples of PngPicture, whose bit depth stays at its default of
  // 8.
  picture.samples.assign(pixels.begin(), pixels.end());
  fixtures::write_bytes(path, fixtures::encode_png(picture));
}

}  // namespace testing_support
