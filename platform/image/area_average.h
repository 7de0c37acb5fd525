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
// In order, rows must come once each from the top; the sums and weights kept are at most
// about six source rows wide. Otherwise (interlaced sources) rows may come in any order and more
// than once, as long as every source pixel is non-zero in exactly one of them; the sums of all
// target pixels are kept.
class AreaAverage {
 public:
  AreaAverage(std::int64_t source_width, std::int64_t source_height, int target_width,
              int target_height, RowLayout layout, bool rows_in_order);

  // Where source row `y` may be decoded straight into the working copy, which spares a
  // copy: the copy's own row when it is the source as it is (same size, rows in order,
  // 8-bit RGB). Null otherwise. The row must still be passed to add_row.
  std::uint8_t* row_in_place(std::int64_t y);

  // Adds source row `y` (0 <= y < source height), `source_width` pixels of the layout.
  void add_row(std::int64_t y, const void* samples);

  // The averaged image, once every source row has been added.
  RgbImage finish();

 private:
  void copy_row(std::int64_t y, const void* samples);
  void add_row_in_order(int top, std::uint32_t top_weight, int bottom, std::uint32_t bottom_weight,
                        const void* samples);
  void finish_row_in_order(int target_row);
  void add_row_in_pieces(int top, std::uint32_t top_weight, int bottom, std::uint32_t bottom_weight,
                         const void* samples);
  void build_runs();
  template <typename Sum>
  void reduce_in_runs(const std::uint32_t* column_sums, Sum* out);
  // Writes one target row from its sums, `stride` a pixel.
  template <typename Sum>
  void emit_row(int target_row, const Sum* sums, int stride);

  std::int64_t source_width_;
  std::int64_t source_height_;
  RowLayout layout_;
  bool rows_in_order_;
  bool same_size_;       // in order and not shrunk: rows are copied as they come
  bool sum_whole_rows_;  // see whole_row_sums_
  int colours_;          // 1 for grey, 3 for colour
  // Per target column, the first of its source columns and their weights, `taps_` each.
  int taps_ = 1;
  std::vector<std::uint32_t> tap_starts_;
  std::vector<std::uint32_t> tap_weights_;
  // In order, near 1:1: target columns whose taps start `ahead` samples on from their own
  // place and of which the first `taps` weigh anything, samples [begin, end) of a row of
  // every sample (alpha too); the weights of each tap for every such sample, tap after tap.
  struct Run {
    std::size_t begin;
    std::size_t end;
    std::ptrdiff_t ahead;
    int taps;
  };
  std::vector<Run> runs_;
  std::vector<std::uint32_t> run_weights_;
  // In order: the weighted sums of every source sample for two target rows, and whether
  // each is still empty (so the first row stores rather than adds, sparing a clearing).
  std::vector<std::uint32_t> column_sums_;
  bool column_sums_empty_[2] = {true, true};
  // In order, 8-bit, shrinking at most 257 times down: the plain sums of the source rows
  // wholly within the next target row (`whole_rows_` of them so far), weighed once when it
  // is done. Sixteen bits hold them, so they take half the work of weighted 32-bit sums.
  std::vector<std::uint16_t> whole_row_sums_;
  int whole_rows_ = 0;
  std::vector<std::uint64_t> row_sums_;     // one row reduced to target columns
  std::vector<double> exact_sums_;          // the same in runs of bytes
  std::vector<std::uint64_t> target_sums_;  // in pieces: every target row
  int next_row_to_emit_ = 0;
  RgbImage image_;
};

}  // namespace platform::image
