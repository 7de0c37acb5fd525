#pragma once

// The arm64 (NEON) path of the PNG unfilter (png_unfilter.h), built where
// PELMORA_ARM_PATHS is 1.

#include <cstddef>
#include <cstdint>

namespace platform::image::neon {

// Up for any row, 16 bytes at a time; sub, average and Paeth for pixels of 3 and 4 bytes,
// a pixel at a time. The same bytes as unfilter_row_portable; false, having written
// nothing, for the other filters and pixel sizes, which the plain loops take.
bool unfilter_row(std::uint8_t filter, int bytes_per_pixel, const std::uint8_t* previous,
                  const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes);

}  // namespace platform::image::neon
