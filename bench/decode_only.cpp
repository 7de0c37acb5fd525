// Decodes each PNG given, row by row with libspng in the row format the image service
// uses, and keeps nothing: the floor any mask run of the same files stands on.
//   decode_only FILE...

#include <spng.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/handles.h"
#include "platform/image/spng_context.h"

namespace {

int row_format(const spng_ihdr& header) {
  if (header.color_type == SPNG_COLOR_TYPE_INDEXED) return SPNG_FMT_RGB8;
  if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE && header.bit_depth < 8) return SPNG_FMT_G8;
  return SPNG_FMT_PNG;
}

// Decodes every row; false on any error.
bool decode(const char* path, spng_ihdr& header) {
  const platform::Owned<std::FILE, &std::fclose> file(std::fopen(path, "rb"));
  platform::image::SpngContext ctx(spng_ctx_new(0));
  if (!file || !ctx || spng_set_png_file(ctx.get(), file.get()) != 0 ||
      spng_get_ihdr(ctx.get(), &header) != 0) {
    return false;
  }
  const int format = row_format(header);
  std::size_t image_bytes = 0;
  if (spng_decoded_image_size(ctx.get(), format, &image_bytes) != 0 ||
      spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_PROGRESSIVE) != 0) {
    return false;
  }
  const std::size_t row_bytes = image_bytes / header.height;
  std::vector<std::uint16_t> row((row_bytes + 1) / 2);
  int status = 0;
  do {
    status = spng_decode_row(ctx.get(), row.data(), row_bytes);
  } while (status == 0);
  return status == SPNG_EOI && spng_decode_chunks(ctx.get()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_only FILE...\n");
    return 2;
  }
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const auto start = std::chrono::steady_clock::now();
    spng_ihdr header{};
    const bool decoded = decode(argv[i], header);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!decoded) {
      std::printf("%s: not decoded\n", argv[i]);
      ++failures;
      continue;
    }
    std::printf("%s: %u x %u, decoded in %.1f ms\n", argv[i], header.width, header.height,
                took.count());
  }
  return failures == 0 ? 0 : 1;
}
