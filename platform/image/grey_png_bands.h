#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/expected.h"
#include "platform/pixels.h"
#include "platform/system/spare_cpus.h"

namespace platform::image {

// Masks of at least this many pixels are encoded in bands of whole rows, each deflated
// on its own and joined into one zlib stream, so that spare CPUs can share the work.
// The bands follow from the size alone: a mask's bytes never depend on the threads.
inline constexpr std::int64_t kBandedFromPixels = std::int64_t{1} << 22;
inline constexpr std::int64_t kBandPixels = std::int64_t{1} << 19;

// Rows of each band (the last may have fewer) of a width x height mask; 0 for a mask
// encoded in one piece.
std::int64_t rows_per_band(std::int64_t width, std::int64_t height);

// Writes `mask` stretched to width x height as an 8-bit grey PNG to `fd` in bands of
// `band_rows`, on the calling thread and on CPUs borrowed from `spare` (none when null or
// when their threads cannot be made: the bytes are the same). Failure: the system's
// description of a failed write or allocation.
// What a test may watch: `taken` is called by the thread that takes a band, before it
// deflates it, with the band's index and how many bands were written by then; `waits`,
// with the bands' lock held, by a thread about to wait for a band or for room.
struct BandWatch {
  std::function<void(std::size_t band, std::size_t written)> taken;
  std::function<void()> waits;
};
Expected<Done> encode_stretched_in_bands(const GreyImage& mask, std::int64_t width,
                                         std::int64_t height, std::int64_t band_rows, int fd,
                                         system::SpareCpus* spare, const BandWatch& watch = {});

}  // namespace platform::image
