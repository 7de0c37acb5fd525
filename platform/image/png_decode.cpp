#include "platform/image/png_decode.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/image/area_average.h"
#include "platform/image/decode_limits.h"
#include "platform/image/png_chunk_filter.h"
#include "platform/image/png_idat_inflater.h"
#include "platform/image/png_inflate_ahead.h"
#include "platform/image/png_unfilter.h"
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

// libspng's status, where running out of memory becomes std::bad_alloc: that says
// nothing about the file, which is not to be taken for undecodable.
int unless_out_of_memory(int status) {
  if (status == SPNG_EMEM) throw std::bad_alloc();
  return status;
}

// A libspng decoder reading the file through `filter`, with the decoder's limits.
SpngContext spng_decoder(PngChunkFilter& filter) {
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx) throw std::bad_alloc();
  if (spng_set_image_limits(ctx.get(), kMaxSourceSide, kMaxSourceSide) != 0 ||
      spng_set_chunk_limits(ctx.get(), kMaxPngChunkCacheBytes, kMaxPngChunkCacheBytes) != 0 ||
      spng_set_png_stream(ctx.get(), &PngChunkFilter::read, &filter) != 0) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::optional<DecodedImage> decode_png_with_spng(std::FILE* file, int max_long_side) {
  PngChunkFilter filter(file);
  const SpngContext ctx = spng_decoder(filter);
  if (!ctx) return std::nullopt;
  spng_ihdr header{};
  if (unless_out_of_memory(spng_get_ihdr(ctx.get(), &header)) != 0) return std::nullopt;
  const std::int64_t width = header.width;
  const std::int64_t height = header.height;
  if (width * height > kMaxSourcePixels) return std::nullopt;

  const RowFormat format = row_format(header);
  std::size_t image_bytes = 0;
  if (spng_decoded_image_size(ctx.get(), format.spng_format, &image_bytes) != 0) {
    return std::nullopt;
  }
  const std::size_t row_bytes = image_bytes / header.height;
  if (unless_out_of_memory(spng_decode_image(ctx.get(), nullptr, 0, format.spng_format,
                                             SPNG_DECODE_PROGRESSIVE)) != 0) {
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
    const int row_status = unless_out_of_memory(spng_get_row_info(ctx.get(), &info));
    if (row_status == SPNG_EOI) break;
    if (row_status != 0) return std::nullopt;
    // An interlaced pass writes only its own pixels; the others must add nothing.
    if (interlaced) std::memset(row.data(), 0, row_bytes);
    void* destination = average.row_in_place(info.row_num);
    if (destination == nullptr) destination = row.data();
    const int status = unless_out_of_memory(spng_decode_row(ctx.get(), destination, row_bytes));
    if (status != 0 && status != SPNG_EOI) return std::nullopt;
    average.add_row(info.row_num, destination);
    if (status == SPNG_EOI) break;
  }
  // Reading on to IEND tells a complete file from one cut short after its pixels.
  if (unless_out_of_memory(spng_decode_chunks(ctx.get())) != 0) return std::nullopt;
  return DecodedImage{width, height, average.finish()};
}

std::optional<DecodedImage> decode_png_fast(std::FILE* file, int max_long_side,
                                            system::SpareCpus* spare, const InflateAside& aside) {
  PngChunkFilter filter(file);
  const SpngContext ctx = spng_decoder(filter);
  if (!ctx) return std::nullopt;
  spng_ihdr header{};
  if (spng_get_ihdr(ctx.get(), &header) != 0 || header.bit_depth != 8 ||
      header.color_type == SPNG_COLOR_TYPE_INDEXED ||
      header.interlace_method != SPNG_INTERLACE_NONE) {
    return std::nullopt;
  }
  const std::int64_t width = header.width;
  const std::int64_t height = header.height;
  if (width * height > kMaxSourcePixels) return std::nullopt;
  // libspng reads and checks every chunk before the image data, as it would for itself,
  // and stops at the first IDAT chunk's header: from there the file is read here.
  spng_trns unused{};
  const int chunks = spng_get_trns(ctx.get(), &unused);
  if (chunks != 0 && chunks != SPNG_ECHUNKAVAIL) return std::nullopt;
  const std::optional<std::uint32_t> first_idat_length = filter.idat_just_begun();
  if (!first_idat_length) return std::nullopt;
  // What libspng's chunk cache holds so far, which an eXIf chunk after the data adds to.
  std::size_t cached = 0;
  spng_iccp profile{};
  if (spng_get_iccp(ctx.get(), &profile) == 0) cached += profile.profile_len;
  spng_exif exif{};
  if (spng_get_exif(ctx.get(), &exif) == 0) cached += exif.length;
  const std::size_t exif_room =
      cached < kMaxPngChunkCacheBytes ? kMaxPngChunkCacheBytes - cached : 0;

  const RowFormat format = row_format(header);
  const int bytes_per_pixel = format.layout.samples_per_pixel;
  const auto row_bytes = static_cast<std::size_t>(width) * bytes_per_pixel;
  const std::size_t filtered_row_bytes = row_bytes + 1;
  PngIdatInflater inflater(file, *first_idat_length);
  if (!inflater.start()) return std::nullopt;

  const PixelSize target = working_size(width, height, max_long_side);
  AreaAverage average(width, height, target.width, target.height, format.layout, true);
  PngRowUnfilter unfilter(row_bytes, bytes_per_pixel);
  const std::size_t batch_rows = filtered_rows_a_batch(width, bytes_per_pixel);
  const std::size_t batch_bytes = batch_rows * filtered_row_bytes;

  // A big image is inflated on a borrowed CPU while this thread unfilters and shrinks; where
  // none is lent at the start, one may be later, when another image's work gives one back.
  bool may_hand_over = spare != nullptr && width * height >= aside.from_pixels;
  std::optional<system::SpareCpus::Loan> loan;  // outlives the thread it lends a CPU to
  std::optional<PngInflateAhead> ahead;
  std::vector<std::uint8_t> batch;  // this thread's, while it inflates
  const auto hand_over = [&](std::int64_t y) {
    const std::int64_t rows_left = height - y;
    if (y < aside.from_row) return;
    if (rows_left < static_cast<std::int64_t>(batch_rows * kFewestBatchesAside)) {
      may_hand_over = false;
      return;
    }
    loan.emplace(spare->borrow(1));
    if (loan->count() == 0) return;
    may_hand_over = false;
    ahead.emplace(inflater, static_cast<std::size_t>(rows_left) * filtered_row_bytes, batch_bytes,
                  exif_room);
    if (!ahead->start()) {
      ahead.reset();
      loan.reset();
      return;
    }
    // The thread's batches take the place of the calling thread's.
    batch = {};
    if (aside.handed_over) aside.handed_over(y);
  };
  const auto next_batch = [&](std::size_t bytes) -> const std::uint8_t* {
    if (ahead) return ahead->next();
    batch.resize(batch_bytes);
    return inflater.inflate(batch.data(), bytes) ? batch.data() : nullptr;
  };

  for (std::int64_t y = 0; y < height;) {
    if (may_hand_over) hand_over(y);
    const auto rows = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(batch_rows), height - y));
    const std::uint8_t* const filtered = next_batch(rows * filtered_row_bytes);
    if (filtered == nullptr) return std::nullopt;
    // Four rows at a time, then two, which the unfilter may run side by side.
    std::size_t i = 0;
    for (; i + 4 <= rows; i += 4, y += 4) {
      const auto pixels =
          unfilter.next_four(filtered + i * filtered_row_bytes,
                             {average.row_in_place(y), average.row_in_place(y + 1),
                              average.row_in_place(y + 2), average.row_in_place(y + 3)});
      if (pixels[3] == nullptr) return std::nullopt;
      for (std::int64_t r = 0; r < 4; ++r)
        average.add_row(y + r, pixels[static_cast<std::size_t>(r)]);
    }
    for (; i + 2 <= rows; i += 2, y += 2) {
      const auto pixels = unfilter.next_two(filtered + i * filtered_row_bytes,
                                            average.row_in_place(y), average.row_in_place(y + 1));
      if (pixels.second == nullptr) return std::nullopt;
      average.add_row(y, pixels.first);
      average.add_row(y + 1, pixels.second);
    }
    if (i < rows) {
      const std::uint8_t* pixels =
          unfilter.next(filtered + i * filtered_row_bytes, average.row_in_place(y));
      if (pixels == nullptr) return std::nullopt;
      average.add_row(y, pixels);
      ++y;
    }
  }
  if (!(ahead ? ahead->finish() : inflater.finish(exif_room))) return std::nullopt;
  return DecodedImage{width, height, average.finish()};
}

std::optional<DecodedImage> decode_png(std::FILE* file, int max_long_side,
                                       system::SpareCpus* spare) {
  try {
    if (std::optional<DecodedImage> image = decode_png_fast(file, max_long_side, spare)) {
      return image;
    }
  } catch (const std::bad_alloc&) {
    // libspng may still find room, with its smaller buffers.
  }
  std::clearerr(file);
  if (std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
  return decode_png_with_spng(file, max_long_side);
}

}  // namespace platform::image
