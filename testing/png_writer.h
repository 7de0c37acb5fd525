#pragma once

// A PNG writer on zlib for the fast path's edge cases: every row's filter type chosen,
// the compressed stream laid out by hand in IDAT chunks, and the damage a file can carry.

#include <cstdint>
#include <vector>

#include "testing/png_fixtures.h"

namespace testing_support::fixtures {

// An 8-bit, non-interlaced picture: colour type 0, 2, 4 or 6, samples in file order.
struct FilteredPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 2;
  std::vector<std::uint8_t> samples;
  // The filter type of row y is filters[y % filters.size()]; 5 and up are invalid.
  std::vector<std::uint8_t> filters = {0};
};

// Random samples (the same for the same arguments), so that every filter type sees every
// kind of neighbour.
FilteredPicture random_filtered_picture(std::uint32_t width, std::uint32_t height, int color_type,
                                        std::vector<std::uint8_t> filters, unsigned seed = 1);

// The filtered rows as PNG stores them before compression: a filter byte, then the row.
std::vector<std::uint8_t> filtered_rows(const FilteredPicture& picture);

// A zlib stream of `data`; level 0 gives stored blocks, `fixed_codes` the fixed Huffman
// codes only.
std::vector<std::uint8_t> zlib_stream(const std::vector<std::uint8_t>& data, int level = 6,
                                      bool fixed_codes = false);

// The Huffman codes of a block written by hand: complete ones, or what zlib refuses and a
// decoder that reads only the codes in use may not (an incomplete code-lengths code, an
// incomplete literal/length code, two distance codes that leave room for more), or what
// zlib takes although it is incomplete (a lone 1-bit distance code, or none).
enum class HandCodes {
  kComplete,
  kIncompleteCodeLengths,
  kIncompleteLiterals,
  kTwoIncompleteDistances,
  kOneDistance,
  kNoDistance,
};

// A zlib stream of `data` in three dynamic blocks of literals alone, the middle one (a
// third of the data) with the codes `middle` names, the others with complete codes.
std::vector<std::uint8_t> hand_coded_zlib_stream(const std::vector<std::uint8_t>& data,
                                                 HandCodes middle);

// The IHDR chunk of the picture.
PngChunk header_chunk(const FilteredPicture& picture);

// The stream cut into IDAT chunks of `chunk_bytes` (the last one shorter).
std::vector<PngChunk> idat_chunks(const std::vector<std::uint8_t>& stream, std::size_t chunk_bytes);

// A whole file: signature, IHDR, `before` the data, the stream in IDAT chunks, IEND.
std::vector<std::uint8_t> filtered_png(const FilteredPicture& picture,
                                       const std::vector<PngChunk>& before = {},
                                       std::size_t chunk_bytes = 8192);

}  // namespace testing_support::fixtures
