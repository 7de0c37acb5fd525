#pragma once

#include <cstdint>
#include <vector>

#include "platform/pixels.h"

namespace platform::image {

// How the samples of one decoded source row are stored.
struct RowLayout {
  int samples_per_pixel = 3;  // 1 to 4; samples past the colour ones (alpha) are ignored
  bool colour = true;         // samples 0-2 are red, green, blue; otherwise sample 0 is grey
  bool sixteen_bit = false;   // host-endian 16-bit samples instead of bytes
};

// Shrinks an image streamed row by row to a smaller (or equal) size by exact area
// averaging: every target pixel is the mean of the source area it covers, fractional
// pixels at its borders weighted by their share. Integer arithmetic throughout, so an
// equal size is an exact copy. Sides are at most 65535, and the target's may not exceed
// the source's.
//
// In order, rows must come once each from the top; the sums kept are two source rows
// wide. Otherwise (interlaced sources) rows may come in any order and more than once, as
// long as every source pixel is non-zero in exactly one of them; the sums of all target
// pixels are kept.
class AreaAverage {
 public:
  AreaAverage(std::int64_t source_width, std::int64_t source_height, int target_width,
              int target_height, RowLayout layout, bool rows_in_order);

  // Adds source row `y` (0 <= y < source height), `source_width` pixels of the layout.
  void add_row(std::int64_t y, const void* samples);

  // The averaged image, once every source row has been added.
  RgbImage finish();

 private:
  // The source columns that make up one target column, and the weights of the two end
  // ones; the columns between weigh target_width each.
  struct ColumnSpan {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint64_t first_weight = 0;
    std::uint64_t last_weight = 0;
  };

  void add_row_in_order(int top, std::uint32_t top_weight, int bottom, std::uint32_t bottom_weight,
                        const void* samples);
  void finish_row_in_order(int target_row);
  void add_row_in_pieces(int top, std::uint32_t top_weight, int bottom, std::uint32_t bottom_weight,
                         const void* samples);
  void emit_row(int target_row, const std::uint64_t* sums);

  std::int64_t source_width_;
  std::int64_t source_height_;
  RowLayout layout_;
  bool rows_in_order_;
  int colours_;  // 1 for grey, 3 for colour
  std::vector<ColumnSpan> columns_;
  std::vector<std::uint32_t> column_sums_;  // in order: two target rows, every source sample
  std::vector<std::uint64_t> row_sums_;     // one row reduced to target columns
  std::vector<std::uint64_t> target_sums_;  // in pieces: every target row
  int next_row_to_emit_ = 0;
  RgbImage image_;
};

}  // namespace platform::image
