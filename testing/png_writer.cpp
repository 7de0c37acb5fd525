/*
 * Turns a picture into a PNG file one stage at a time, so that a test can choose the filters, the
 * codes and the chunk cuts. filtered_png runs the whole path: filtered_rows, then zlib_stream,
 * then idat_chunks, then png_from_chunks. The stages can be called alone too, which lets a caller
 * alter one result before passing it on. hand_coded_zlib_stream takes the place of zlib_stream
 * when the Huffman codes themselves matter, and writes its blocks bit by bit.
 */
#include "testing/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace testing_support::fixtures {
namespace {

// With p = a + b - c, the distances |p - a|, |p - b| and |p - c| reduce to the three below. Ties
// must go to a, then b, then c, as decoders do. For a = 10, b = 20, c = 10 they are 10, 0 and 10,
// so b is taken.
std::uint8_t paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Deflate's bits, first bit lowest.
class BitWriter {
 public:
  // Plain numbers go out from their lowest bit: put(2, 2) writes 0, then 1.
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put_bit((value >> i) & 1u);
  }
  // A Huffman code goes out from its first (highest) bit.
  void put_code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put_bit((code >> i) & 1u);
  }
  std::vector<std::uint8_t> bytes() const { return bytes_; }

 private:
  // used_ counts the bits taken in the last byte; 0 means that it is full or that there is none
  // yet. New bytes start as zeros, so an unfinished last byte is already padded.
  void put_bit(std::uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | bit << used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;
};

// Canonical codes of the lengths, complete or not.
std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
  int count[16] = {};
  for (const int length : lengths) ++count[length];
  // Length 0 marks a symbol without a code, and counting those would shift the first code of every
  // length.
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (int length = 1; length < 16; ++length) {
    // The first code of a length follows the last one of the length before, with a bit added. For
    // 255 codes of 8 bits and two of 9, the 9-bit codes start at (0 + 255) << 1 = 510 and end at
    // 511, which fills the code.
    code = (code + static_cast<std::uint32_t>(count[length - 1])) << 1;
    next[length] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    if (lengths[symbol] != 0) codes[symbol] = next[lengths[symbol]]++;
  }
  return codes;
}

// Writes one dynamic block: the header, the code lengths packed with a code of their own, then the
// data as literals. The block starts at whatever bit the previous one ended on, so consecutive
// blocks must share the same writer.
void hand_coded_block(BitWriter& out, const std::uint8_t* data, std::size_t size, HandCodes codes,
                      bool last) {
  // Literals 0-254 of 8 bits, 255 and the end of the block of 9: complete. The end of the
  // block at 10 bits leaves one 10-bit code unused.
  std::vector<int> literals(257, 8);
  literals[255] = 9;
  // At 10 bits the end of the block gets code (510 + 1) << 1 = 1022, and 1023 stays unused.
  literals[256] = codes == HandCodes::kIncompleteLiterals ? 10 : 9;
  std::vector<int> distances = {1, 1};
  if (codes == HandCodes::kTwoIncompleteDistances) distances = {2, 2};
  if (codes == HandCodes::kOneDistance) distances = {1};
  if (codes == HandCodes::kNoDistance) distances = {0};
  // The code-lengths code gives 8 one bit and 9 two; the rest share what is left, and an
  // incomplete one leaves a code of 3 bits unused.
  std::vector<int> precode(19, 0);
  precode[8] = 1;
  precode[9] = 2;
  std::vector<int> others;
  for (const std::vector<int>* lengths : {&literals, &distances}) {
    for (const int length : *lengths) {
      if (length != 8 && length != 9 &&
          std::find(others.begin(), others.end(), length) == others.end()) {
        others.push_back(length);
      }
    }
  }
  // Lengths 8 and 9 take 1/2 + 1/4 of the code space. A single other length fills the last quarter
  // with 2 bits, or half of it with 3; two others fill it with 3 bits each, and a third would not
  // fit.
  if (others.size() == 1) {
    precode[others[0]] = codes == HandCodes::kIncompleteCodeLengths ? 3 : 2;
  } else {
    for (const int length : others) precode[length] = 3;
    if (others.size() > 2) throw std::logic_error("no room in the code-lengths code");
  }
  constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  // Lengths are sent in kOrder, so the zeros at its end can be dropped, but the count field stores
  // the count minus 4 and at least four must stay.
  int precode_count = 19;
  while (precode_count > 4 && precode[kOrder[precode_count - 1]] == 0) --precode_count;

  out.put(last ? 1 : 0, 1);
  out.put(2, 2);
  // The counts are stored less their minimum: 257 literal lengths go out as 0, and two distance
  // lengths as 1.
  out.put(static_cast<std::uint32_t>(literals.size() - 257), 5);
  out.put(static_cast<std::uint32_t>(distances.size() - 1), 5);
  out.put(static_cast<std::uint32_t>(precode_count - 4), 4);
  for (int i = 0; i < precode_count; ++i)
    out.put(static_cast<std::uint32_t>(precode[kOrder[i]]), 3);
  const std::vector<std::uint32_t> precode_codes = canonical_codes(precode);
  // Both lists form one run of lengths, literals first. The repeat symbols 16 to 18 have no code
  // here, so each length is written out singly.
  for (const std::vector<int>* lengths : {&literals, &distances}) {
    for (const int length : *lengths) {
      out.put_code(precode_codes[static_cast<std::size_t>(length)],
                   precode[static_cast<std::size_t>(length)]);
    }
  }
  const std::vector<std::uint32_t> literal_codes = canonical_codes(literals);
  // No matches are written, so the distance code is declared in the header but not used by the
  // data.
  for (std::size_t i = 0; i < size; ++i) out.put_code(literal_codes[data[i]], literals[data[i]]);
  out.put_code(literal_codes[256], literals[256]);
}

}  // namespace

std::vector<std::uint8_t> hand_coded_zlib_stream(const std::vector<std::uint8_t>& data,
                                                 HandCodes middle) {
  BitWriter out;
  out.put(0x78, 8);
  out.put(0x01, 8);
  // The last block takes the remainder: 10 bytes split into 3, 3 and 4. Below 3 bytes the first
  // two blocks are empty.
  const std::size_t third = data.size() / 3;
  hand_coded_block(out, data.data(), third, HandCodes::kComplete, false);
  hand_coded_block(out, data.data() + third, third, middle, false);
  hand_coded_block(out, data.data() + 2 * third, data.size() - 2 * third, HandCodes::kComplete,
                   true);
  std::vector<std::uint8_t> stream = out.bytes();
  // The checksum covers the uncompressed data and starts on a whole byte, highest byte first,
  // after the padding of the last block.
  const uLong adler = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
  for (const int shift : {24, 16, 8, 0})
    stream.push_back(static_cast<std::uint8_t>(adler >> shift));
  return stream;
}

FilteredPicture random_filtered_picture(std::uint32_t width, std::uint32_t height, int color_type,
                                        std::vector<std::uint8_t> filters, unsigned seed) {
  FilteredPicture picture;
  picture.width = width;
  picture.height = height;
  picture.color_type = color_type;
  picture.filters = std::move(filters);
  // The standard fixes the output of mt19937, and no distribution is used, so the samples are the
  // same with every standard library.
  std::mt19937 random(seed * 1000 + width * 7 + height * 13 + static_cast<unsigned>(color_type));
  const std::size_t count = std::size_t{width} * height * channels_of(color_type);
  picture.samples.resize(count);
  // Mostly smooth, as photos are, with noise and some extremes to exercise the wrap-around.
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned r = random();
    // About one sample in eight is a random byte; the others climb by 3 with noise of 0 to 8 and
    // wrap at 256. Sample 100 is 300 to 308, stored as 44 to 52.
    picture.samples[i] = static_cast<std::uint8_t>(r % 8 == 0 ? r >> 8 : (i * 3 + (r >> 5) % 9));
  }
  return picture;
}

// Predicts from the unfiltered samples, which a decoder has rebuilt by the time it needs them.
// Neighbours left of the row or above the picture count as 0. `filters` must not be empty, because
// the row number is taken modulo its size.
std::vector<std::uint8_t> filtered_rows(const FilteredPicture& picture) {
  const std::size_t bpp = static_cast<std::size_t>(channels_of(picture.color_type));
  const std::size_t row_bytes = picture.width * bpp;
  std::vector<std::uint8_t> out;
  out.reserve((row_bytes + 1) * picture.height);
  const std::vector<std::uint8_t> zeros(row_bytes, 0);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.samples.data() + y * row_bytes;
    const std::uint8_t* above = y > 0 ? row - row_bytes : zeros.data();
    const std::uint8_t filter = picture.filters[y % picture.filters.size()];
    out.push_back(filter);
    for (std::size_t i = 0; i < row_bytes; ++i) {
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
        // Filter 0 and the invalid types store the row unchanged, while the filter byte already
        // written keeps the type asked for.
        default:
          break;
      }
      // Differences wrap modulo 256: sample 5 less predictor 250 is stored as 11, and 11 + 250
      // gives 5 again.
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
  // deflateBound needs the initialised stream; a buffer of that size lets one call with Z_FINISH
  // complete the stream.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Freed before the status is checked, so that the throw does not leak zlib's state.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

PngChunk header_chunk(const FilteredPicture& picture) {
  PngChunk chunk{"IHDR", {}};
  append_be32(chunk.data, picture.width);
  append_be32(chunk.data, picture.height);
  for (const int byte : {8, picture.color_type, 0, 0, 0}) {
    chunk.data.push_back(static_cast<std::uint8_t>(byte));
  }
  return chunk;
}

// Cuts by byte count alone, regardless of block borders: 20000 bytes at 8192 give 8192, 8192 and
// 3616. `chunk_bytes` must be above 0 or the loop never advances; an empty stream gives no chunk.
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
