#pragma once

#include <cstdint>
#include <vector>

#include "platform/pixels.h"
#include "platform/system/cpu_features.h"

namespace platform::image {

// The vector paths of the blend of two stretched rows, and of the stretch of a source row
// across (AVX2 where the mask is widened); every one gives the same bytes.
inline constexpr system::VectorPath kBlendPaths[] = {system::VectorPath::portable,
                                                     system::VectorPath::avx2};

// Bilinear stretch of a grey image to exactly width x height, one output row at a time:
// pixel centres at half-pixel positions on both images, axes independent, positions past
// the edge clamped to it. Weights have 8 fractional bits; integer arithmetic throughout.
class BilinearStretch {
 public:
  // `source` must hold at least one pixel and outlive this; width and height positive.
  BilinearStretch(const GreyImage& source, std::int64_t width, std::int64_t height);

  // Writes output row `y` (width bytes) to `out`. Rows asked for in order are cheapest:
  // each source row is stretched across once.
  void row(std::int64_t y, std::uint8_t* out);

  // Output row `y`: the source's own row when the stretch keeps the size (its rows are
  // the output as they are), otherwise written to `scratch` (width bytes) as row() does.
  const std::uint8_t* row_or_source(std::int64_t y, std::uint8_t* scratch);

 private:
  // Where an output column or row samples the source: `near` and the next position (the
  // same at the far edge), the latter weighted far_weight / 256.
  struct Tap {
    std::uint32_t near = 0;
    std::uint32_t far = 0;
    std::uint32_t far_weight = 0;
  };
  static Tap tap(std::int64_t index, std::int64_t output_size, int source_size);

  // The source row stretched across, in 1/256 units, cached for the two rows in use.
  const std::vector<std::uint16_t>& stretched_row(std::uint32_t source_row);

  // A source row stretched across, 16 columns a step where the mask is widened: for each
  // 8 columns, the 16 source bytes from `base` that hold their samples, where in them each
  // column's two are (`pairs`), and their weights.
  struct Across {
    std::vector<std::uint32_t> base;
    std::vector<std::uint8_t> pairs;    // 16 a group
    std::vector<std::int16_t> weights;  // 16 a group
    std::size_t vector_columns = 0;     // a multiple of 16; the rest column by column
  };
  void plan_across();
  void stretch_across(const std::uint8_t* samples, std::uint16_t* out) const;

  const GreyImage& source_;
  std::int64_t height_;
  bool same_size_;
  system::VectorPath blend_path_;
  std::vector<Tap> columns_;
  Across across_;
  std::vector<std::uint16_t> cached_rows_[2];
  std::int64_t cached_row_index_[2] = {-1, -1};
  int last_cache_slot_ = 0;
};

}  // namespace platform::image
