// Feeds arbitrary bytes to the image decoder as the content of a file. Besides crashing,
// it fails when the decoder passes over a PNG that libspng decodes whole within the same
// limits (every valid PNG that fits them must decode), and when the PNG fast path decodes
// a file that the libspng path does not, or to other pixels, or decodes otherwise with
// its inflate on a thread of its own, or with the check of its codes on another.

#include <spng.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "platform/image/decode_first_image.h"
#include "platform/image/decode_limits.h"
#include "platform/image/png_decode.h"
#include "platform/image/spng_context.h"
#include "platform/system/spare_cpus.h"

namespace {

// The inflate handed to a lent CPU whatever the image's size.
platform::image::InflateAside aside_at_any_size() {
  platform::image::InflateAside aside;
  aside.from_pixels = 0;
  return aside;
}

// The width of the PNG when libspng decodes it from its signature to its end chunk, in
// one piece, within the decoder's limits; 0 otherwise. Text chunks may hit libspng's own
// count limit, which the decoder does not have, so such a file proves nothing.
std::uint32_t reference_png_width(const std::uint8_t* data, std::size_t size) {
  using namespace platform::image;
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx || spng_set_image_limits(ctx.get(), kMaxSourceSide, kMaxSourceSide) != 0 ||
      spng_set_chunk_limits(ctx.get(), kMaxPngChunkCacheBytes, kMaxPngChunkCacheBytes) != 0 ||
      spng_set_png_buffer(ctx.get(), data, size) != 0) {
    return 0;
  }
  spng_ihdr header{};
  std::size_t bytes = 0;
  if (spng_get_ihdr(ctx.get(), &header) != 0 ||
      std::int64_t{header.width} * header.height > kMaxSourcePixels ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &bytes) != 0 || bytes > (64u << 20)) {
    return 0;
  }
  std::string pixels(bytes, '\0');
  if (spng_decode_image(ctx.get(), pixels.data(), bytes, SPNG_FMT_RGB8, 0) != 0 ||
      spng_decode_chunks(ctx.get()) != 0) {
    return 0;
  }
  return header.width;
}

using platform::image::DecodedImage;

bool same(const DecodedImage& a, const DecodedImage& b) {
  return a.width == b.width && a.height == b.height && a.working.width == b.working.width &&
         a.working.height == b.working.height && a.working.pixels == b.working.pixels;
}

// Both PNG paths over the same file: whatever the fast path decodes, libspng decodes alike.
void compare_png_paths(const std::string& path) {
  const auto decode = [&](auto&& decoder) -> std::optional<DecodedImage> {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::optional<DecodedImage> image;
    try {
      image = decoder(file, 64);
    } catch (const std::bad_alloc&) {
    }
    std::fclose(file);
    return image;
  };
  const std::optional<DecodedImage> fast = decode([](std::FILE* file, int long_side) {
    return platform::image::decode_png_fast(file, long_side);
  });
  // The same with the inflate on a thread of its own, whatever the size.
  platform::system::SpareCpus spare(1, 1);
  const std::optional<DecodedImage> split = decode([&](std::FILE* file, int long_side) {
    return platform::image::decode_png_fast(file, long_side, &spare, aside_at_any_size());
  });
  if (fast.has_value() != split.has_value() || (fast && !same(*fast, *split))) __builtin_trap();
  // And with the check of its codes on another thread.
  platform::system::SpareCpus two_spare(2, 1);
  const std::optional<DecodedImage> split_checked = decode([&](std::FILE* file, int long_side) {
    return platform::image::decode_png_fast(file, long_side, &two_spare, aside_at_any_size());
  });
  if (fast.has_value() != split_checked.has_value() || (fast && !same(*fast, *split_checked))) {
    __builtin_trap();
  }
  if (!fast) return;
  const std::optional<DecodedImage> spng = decode(platform::image::decode_png_with_spng);
  if (!spng || !same(*fast, *spng)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const auto image = platform::image::decode_first_image(path, 64);
    if (image && image->working.pixels.size() !=
                     static_cast<std::size_t>(image->working.width) * image->working.height * 3) {
      __builtin_trap();
    }
    const std::uint32_t reference_width = reference_png_width(data, size);
    if (reference_width != 0 && (!image || image->width != reference_width)) __builtin_trap();
    compare_png_paths(path);
  }
  close(fd);
  return 0;
}
