#include "platform/image/png_decode.h"

#include <algorithm>
#include <cstring>
#include <string_view>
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

// Reads the file for libspng without the chunks that it would keep in memory and count
// (text and suggested palettes), which the mask never uses: libspng refuses a file with
// more than 1000 of them, and the option that should raise that bound cannot. Left out,
// they cost nothing however many and however large they are.
class ChunkFilter {
 public:
  explicit ChunkFilter(std::FILE* file) : file_(file) {}

  static int read(spng_ctx*, void* user, void* destination, std::size_t length) {
    auto* filter = static_cast<ChunkFilter*>(user);
    return filter->fill(static_cast<std::uint8_t*>(destination), length) ? 0 : SPNG_IO_EOF;
  }

 private:
  bool fill(std::uint8_t* destination, std::size_t length) {
    while (length > 0) {
      if (header_at_ == header_size_ && passing_ == 0 && !next_chunk()) return false;
      std::size_t n = 0;
      if (header_at_ < header_size_) {
        n = std::min(length, header_size_ - header_at_);
        std::memcpy(destination, header_ + header_at_, n);
        header_at_ += n;
      } else {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(length, passing_));
        if (std::fread(destination, 1, n, file_) != n) return false;
        passing_ -= n;
      }
      destination += n;
      length -= n;
    }
    return true;
  }

  // Moves to the next part that libspng is given: the signature, then each chunk that is
  // not left out, header, data and checksum.
  bool next_chunk() {
    if (!signature_given_) {
      signature_given_ = true;
      passing_ = 8;
      return true;
    }
    std::uint32_t length = 0;
    for (;;) {
      if (std::fread(header_, 1, sizeof header_, file_) != sizeof header_) return false;
      length = std::uint32_t{header_[0]} << 24 | std::uint32_t{header_[1]} << 16 |
               std::uint32_t{header_[2]} << 8 | header_[3];
      const std::string_view type(reinterpret_cast<const char*>(header_ + 4), 4);
      const bool left_out = type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "sPLT";
      // An invalid length goes on to libspng, which refuses it.
      if (!left_out || length > 0x7FFFFFFF) break;
      if (std::fseek(file_, static_cast<long>(length) + 4, SEEK_CUR) != 0) return false;
    }
    header_size_ = sizeof header_;
    header_at_ = 0;
    passing_ = std::uint64_t{length} + 4;
    return true;
  }

  std::FILE* file_;
  bool signature_given_ = false;
  std::uint8_t header_[8] = {};
  std::size_t header_size_ = 0;  // bytes of header_ to give, header_at_ of them given
  std::size_t header_at_ = 0;
  std::uint64_t passing_ = 0;  // bytes still to copy from the file as they are
};

}  // namespace

std::optional<DecodedImage> decode_png(std::FILE* file, int max_long_side) {
  ChunkFilter filter(file);
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  if (spng_set_image_limits(ctx.get(), kMaxSourceSide, kMaxSourceSide) != 0 ||
      spng_set_chunk_limits(ctx.get(), kMaxPngChunkCacheBytes, kMaxPngChunkCacheBytes) != 0 ||
      spng_set_png_stream(ctx.get(), &ChunkFilter::read, &filter) != 0) {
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
    // After the last row of an interlaced image whose later passes are empty, libspng
    // reports the end here rather than from the row's decode.
    const int row_status = spng_get_row_info(ctx.get(), &info);
    if (row_status == SPNG_EOI) break;
    if (row_status != 0) return std::nullopt;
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
