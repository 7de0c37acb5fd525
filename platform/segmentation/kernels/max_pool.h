#pragma once

// A max pool of 2 x 2 windows at stride 2 (U-2-Netp's downsampling), run on the host so
// that the maps it reads and writes may be channel slices of wider maps. Where a side
// has an odd size, its last window holds the one pixel left (ceil_mode). A maximum is
// exact: every path gives XNNPACK's values.

#include <cstddef>

#include "platform/system/cpu_features.h"

namespace platform::segmentation {

inline constexpr system::VectorPath kMaxPoolPaths[] = {system::VectorPath::portable,
                                                       system::VectorPath::avx2};

struct MaxPoolGeometry {
  std::size_t in_h = 0, in_w = 0, channels = 0;
  std::size_t out_h() const { return (in_h + 1) / 2; }
  std::size_t out_w() const { return (in_w + 1) / 2; }
};

// input: in_h x in_w pixels of `channels` floats, pixel p at input + p * in_pixel_stride;
// output: out_h() x out_w() pixels, pixel p at output + p * out_pixel_stride. On the best
// path of this CPU.
void max_pool_2x2(const MaxPoolGeometry& geometry, const float* input, std::size_t in_pixel_stride,
                  float* output, std::size_t out_pixel_stride);

}  // namespace platform::segmentation
