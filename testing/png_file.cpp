#include "testing/png_file.h"

#include <spng.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "platform/image/spng_context.h"

namespace testing_support {
namespace {

using platform::image::SpngContext;

std::optional<PngFile> decode(const std::string& path, bool to_rgba8) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx || spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  const int format = to_rgba8 ? SPNG_FMT_RGBA8 : SPNG_FMT_PNG;
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), format, &size) != 0) return std::nullopt;
  PngFile png;
  png.width = ihdr.width;
  png.height = ihdr.height;
  png.color_type = to_rgba8 ? int{SPNG_COLOR_TYPE_TRUECOLOR_ALPHA} : int{ihdr.color_type};
  png.bit_depth = to_rgba8 ? 8 : ihdr.bit_depth;
  png.pixels.resize(size);
  if (spng_decode_image(ctx.get(), png.pixels.data(), size, format, 0) != 0) return std::nullopt;
  return png;
}

}  // namespace

std::optional<PngFile> read_png(const std::string& path) { return decode(path, false); }

std::optional<PngFile> read_png_rgba8(const std::string& path) { return decode(path, true); }

void write_png(const std::string& path, std::uint32_t width, std::uint32_t height, int color_type,
               const std::vector<std::uint8_t>& pixels) {
  SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = static_cast<std::uint8_t>(color_type);
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    throw std::runtime_error("write_png: encode failed");
  }
  std::size_t size = 0;
  int error = 0;
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &size, &error),
                                                     &std::free);
  if (!buffer) throw std::runtime_error("write_png: no buffer");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(buffer.get()), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("write_png: cannot write " + path);
}

}  // namespace testing_support
