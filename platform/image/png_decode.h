#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

#include "platform/image/decode_first_image.h"
#include "platform/system/spare_cpus.h"

namespace platform::image {

// PNGs of at least this many pixels are worth a thread of their own for the inflate. The
// size alone decides, as it does for the bands of a mask.
inline constexpr std::int64_t kInflateAsideFromPixels = std::int64_t{1} << 22;

// Decodes the PNG image (the default image of an animated PNG) of `file`, read from its
// start, into a working copy as decode_first_image describes. Empty on any error. A big
// image may be inflated on a CPU borrowed from `spare`; the result is the same.
std::optional<DecodedImage> decode_png(std::FILE* file, int max_long_side,
                                       system::SpareCpus* spare = nullptr);

// The fast path inflates the rows of an image in batches of about this many bytes of
// filtered rows: enough that ISA-L's per-call costs vanish, few enough to stay in cache.
inline constexpr std::size_t kFilteredBatchBytes = std::size_t{128} << 10;
inline std::size_t filtered_rows_a_batch(std::int64_t width, int bytes_per_pixel) {
  const auto row = static_cast<std::size_t>(width) * static_cast<std::size_t>(bytes_per_pixel) + 1;
  return row < kFilteredBatchBytes ? kFilteredBatchBytes / row : 1;
}
// Fewer batches than this left (2 MiB, a few milliseconds of inflate) are not worth a
// thread and its batches' memory.
inline constexpr std::size_t kFewestBatchesAside = 16;

// When the fast path hands its inflate to a thread on a lent CPU: for an image of at
// least `from_pixels` pixels, at the start of the first batch of rows, from row `from_row`
// on, at which a CPU is lent and a few batches are still to come, so that a CPU given back
// by another image's work while this one decodes is put to use. `handed_over`, when set,
// is told the first row the thread inflates (what a test watches).
struct InflateAside {
  std::int64_t from_pixels = kInflateAsideFromPixels;
  std::int64_t from_row = 0;
  std::function<void(std::int64_t row)> handed_over;
};

// The two ways decode_png reads a file, apart for comparing them. libspng reads every PNG.
// The fast path reads the 8-bit, non-interlaced grey, grey and alpha, RGB and RGBA images
// that photos almost always are, with ISA-L's inflate and vector unfiltering; it is empty
// for any other file and at the first thing it does not expect, where decode_png reads the
// file again with libspng, whose verdict stands. Whatever it decodes, it decodes to the
// same pixels as libspng. As `aside` says, when `spare` lends a CPU, the stream is
// inflated on a thread of that CPU while the calling thread unfilters and shrinks, to the
// same pixels and verdicts.
std::optional<DecodedImage> decode_png_with_spng(std::FILE* file, int max_long_side);
std::optional<DecodedImage> decode_png_fast(std::FILE* file, int max_long_side,
                                            system::SpareCpus* spare = nullptr,
                                            const InflateAside& aside = {});

}  // namespace platform::image
