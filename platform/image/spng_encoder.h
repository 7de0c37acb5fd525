#pragma once

#include <cstdint>
#include <optional>

#include "platform/expected.h"
#include "platform/image/spng_context.h"

namespace platform::image {

// What the tool's PNG encoders choose: 8-bit samples, no row filter (its images gain too
// little from one for the time it takes), and zlib's level and strategy.
struct SpngEncoding {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t colour_type = SPNG_COLOR_TYPE_GRAYSCALE;
  int compression_level = 0;
  std::optional<int> compression_strategy;  // libspng's own choice when empty
};

// A libspng encoder set up for `encoding`, whose output is still to be chosen. Fails
// with libspng's description, or the system's when no context can be had.
Expected<SpngContext> make_spng_encoder(const SpngEncoding& encoding);

}  // namespace platform::image
