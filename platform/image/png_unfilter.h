#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/system/cpu_features.h"

namespace platform::image {

// Undoes the PNG filter of one row of 8-bit samples, out of place (in place, the stores
// stall the loads of the next pixel): `filtered` holds the row's `bytes` after its filter
// byte, `previous` the row above as unfiltered (zeros above the first row), and
// `bytes_per_pixel` is 1 to 4. False for a filter type other than 0 to 4.
bool unfilter_row(std::uint8_t filter, int bytes_per_pixel, const std::uint8_t* previous,
                  const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes);

// The same, a byte at a time as the PNG specification gives it; what the vector code
// must match on every CPU.
bool unfilter_row_portable(std::uint8_t filter, int bytes_per_pixel, const std::uint8_t* previous,
                           const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes);

// The vector paths of the unfilter: plain loops, SSE2, AVX for a shorter chain from pixel
// to pixel, AVX2 for Paeth on four rows at once (the AVX loops otherwise), and NEON
// (png_unfilter_neon.h). unfilter_row takes the best one this CPU has
// (system::best_path); tests run each.
inline constexpr system::VectorPath kUnfilterPaths[] = {
    system::VectorPath::portable, system::VectorPath::sse2, system::VectorPath::avx,
    system::VectorPath::avx2, system::VectorPath::neon};
bool unfilter_row(system::VectorPath path, std::uint8_t filter, int bytes_per_pixel,
                  const std::uint8_t* previous, const std::uint8_t* filtered, std::uint8_t* out,
                  std::size_t bytes);

// Two rows, `filtered_below` the one below `filtered`, the same as unfilter_row on each in
// turn (from `previous`, then from `out`) but faster where both take Paeth.
bool unfilter_two_rows(system::VectorPath path, std::uint8_t filter, std::uint8_t filter_below,
                       int bytes_per_pixel, const std::uint8_t* previous,
                       const std::uint8_t* filtered, std::uint8_t* out,
                       const std::uint8_t* filtered_below, std::uint8_t* out_below,
                       std::size_t bytes);

// Four rows, `filtered` their filter bytes and bytes one after another, into `out`: the
// same as unfilter_row on each in turn, but faster where all four take Paeth.
bool unfilter_four_rows(system::VectorPath path, int bytes_per_pixel, const std::uint8_t* previous,
                        const std::uint8_t* filtered, std::uint8_t* const out[4],
                        std::size_t bytes);

// The second stage of the PNG fast path: the rows of one image unfiltered in order, each
// from its filtered bytes and the row before.
class PngRowUnfilter {
 public:
  PngRowUnfilter(std::size_t row_bytes, int bytes_per_pixel);

  // Unfilters the next row, `filtered` its filter byte and bytes, into `out` when given
  // (which must then stay as it is until the next row is done) or a buffer of its own.
  // The unfiltered row, or null for an unknown filter type.
  const std::uint8_t* next(const std::uint8_t* filtered, std::uint8_t* out = nullptr);

  // The next two rows at once, the second's filter byte and bytes right after the first's,
  // into `out` and `out_below` as next() would; both rows, or nulls.
  std::pair<const std::uint8_t*, const std::uint8_t*> next_two(const std::uint8_t* filtered,
                                                               std::uint8_t* out = nullptr,
                                                               std::uint8_t* out_below = nullptr);

  // The next four rows at once, one after another from `filtered`, into `out` (a null for
  // a buffer of its own) as next() would; the four rows, or nulls.
  std::array<const std::uint8_t*, 4> next_four(const std::uint8_t* filtered,
                                               std::array<std::uint8_t*, 4> out = {});

 private:
  std::uint8_t* own_row();

  std::size_t row_bytes_;
  int bytes_per_pixel_;
  system::VectorPath path_;  // chosen once for the image
  static constexpr int kOwnRows = 5;
  std::vector<std::uint8_t> rows_;  // zeros, then kOwnRows rows used in turn
  int next_own_row_ = 0;
  const std::uint8_t* previous_;
};

}  // namespace platform::image
