#pragma once

// Complete, valid image files of any size that cost little to make: one flat colour,
// written straight in the formats' own terms rather than through an encoder.

#include <cstdint>
#include <vector>

namespace testing_support::fixtures {

// A black 1-bit grey PNG; its rows compress to almost nothing.
std::vector<std::uint8_t> flat_png(std::uint32_t width, std::uint32_t height,
                                   bool interlaced = false);

// A mid-grey baseline grey JPEG whose blocks take two bits each. Sides up to 65500.
std::vector<std::uint8_t> flat_jpeg(std::uint16_t width, std::uint16_t height);

}  // namespace testing_support::fixtures
