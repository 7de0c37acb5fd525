/*
 * Writes 8-bit PNG files with full control over row filters, compression and the split into IDAT
 * chunks. Samples are filtered row by row, compressed into one zlib stream, cut into pieces and
 * joined with the header and end chunks. Each stage is callable alone, so a test can alter its
 * output before passing it to the next.
 */
#include "testing/png_writer.h"

#include <zlib.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace testing_support::fixtures {
namespace {

// Picks whichever of left, above and upper left is nearest to a + b - c, with ties going to a,
// then b. The distances are simplified: a + b - c - a is b - c. For a = 10, b = 20, c = 12 they
// are 8, 2 and 6, so b is chosen.
std::uint8_t paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

}  // namespace

FilteredPicture random_filtered_picture(std::uint32_t width, std::uint32_t height, int color_type,
                                        std::vector<std::uint8_t> filters, unsigned seed) {
  FilteredPicture picture;
  picture.width = width;
  picture.height = height;
  picture.color_type = color_type;
  picture.filters = std::move(filters);
  // The standard fixes the sequence of mt19937 for a given seed, so a failing case can be repeated
  // exactly.
  std::mt19937 random(seed * 1000 + width * 7 + height * 13 + static_cast<unsigned>(color_type));
  const std::size_t count = std::size_t{width} * height * channels_of(color_type);
  picture.samples.resize(count);
  // Mostly smooth, as photos are, with noise and some extremes to exercise the wrap-around.
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned r = random();
    picture.samples[i] = static_cast<std::uint8_t>(r % 8 == 0 ? r >> 8 : (i * 3 + (r >> 5) % 9));
  }
  return picture;
}

std::vector<std::uint8_t> filtered_rows(const FilteredPicture& picture) {
  const std::size_t bpp = static_cast<std::size_t>(channels_of(picture.color_type));
  const std::size_t row_bytes = picture.width * bpp;
  std::vector<std::uint8_t> out;
  out.reserve((row_bytes + 1) * picture.height);
  // PNG treats the row above the first one as all zeros.
  const std::vector<std::uint8_t> zeros(row_bytes, 0);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.samples.data() + y * row_bytes;
    const std::uint8_t* above = y > 0 ? row - row_bytes : zeros.data();
    // The list of filters repeats down the picture and must not be empty, since its size is the
    // divisor.
    const std::uint8_t filter = picture.filters[y % picture.filters.size()];
    out.push_back(filter);
    for (std::size_t i = 0; i < row_bytes; ++i) {
      // Neighbours are the original samples, not filtered ones, because a decoder has already
      // restored them when it reaches this byte. The left one is a whole pixel back, and zero for
      // the first pixel.
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = above[i];
      const int c = i >= bpp ? above[i - bpp] : 0;
      int predictor = 0;
      switch (filter) {
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          predictor = (a + b) / 2;
          break;
        case 4:
          predictor = paeth_predictor(a, b, c);
          break;
        // Filter 0 and invalid types store the samples unchanged; an invalid type still goes out
        // as the row's filter byte.
        default:
          break;
      }
      // The difference wraps modulo 256, as PNG defines it: 5 - 10 is stored as 251, and a decoder
      // gets 251 + 10 = 261, which is 5 again.
      out.push_back(static_cast<std::uint8_t>(row[i] - predictor));
    }
  }
  return out;
}

std::vector<std::uint8_t> zlib_stream(const std::vector<std::uint8_t>& data, int level,
                                      bool fixed_codes) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15, 8, fixed_codes ? Z_FIXED : Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked only after deflateEnd, so zlib's state is released on failure too.
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

PngChunk header_chunk(const FilteredPicture& picture) {
  PngChunk chunk{"IHDR", {}};
  append_be32(chunk.data, picture.width);
  append_be32(chunk.data, picture.height);
  // Bit depth, colour type, then compression, filter and interlace methods, in the order IHDR
  // stores them.
  for (const int byte : {8, picture.color_type, 0, 0, 0}) {
    chunk.data.push_back(static_cast<std::uint8_t>(byte));
  }
  return chunk;
}

// chunk_bytes must be above 0 or the loop would not advance. A stream of 20 bytes cut at 8 gives
// chunks of 8, 8 and 4.
std::vector<PngChunk> idat_chunks(const std::vector<std::uint8_t>& stream,
                                  std::size_t chunk_bytes) {
  std::vector<PngChunk> chunks;
  for (std::size_t at = 0; at < stream.size(); at += chunk_bytes) {
    const std::size_t end = std::min(stream.size(), at + chunk_bytes);
    chunks.push_back(
        {"IDAT", std::vector<std::uint8_t>(stream.begin() + at, stream.begin() + end)});
  }
  return chunks;
}

std::vector<std::uint8_t> filtered_png(const FilteredPicture& picture,
                                       const std::vector<PngChunk>& before,
                                       std::size_t chunk_bytes) {
  std::vector<PngChunk> chunks = {header_chunk(picture)};
  chunks.insert(chunks.end(), before.begin(), before.end());
  const std::vector<PngChunk> data = idat_chunks(zlib_stream(filtered_rows(picture)), chunk_bytes);
  chunks.insert(chunks.end(), data.begin(), data.end());
  chunks.push_back({"IEND", {}});
  return png_from_chunks(chunks);
}

}  // namespace testing_support::fixtures
