#pragma once

// What a kernel does to each band of its output right after writing it, while the band is
// still in cache: a HARD_SWISH and an ADD that the execution plan folded into it, instead
// of a pass over the whole map each. The hard swish is x * min(max(x * 1/6 + 1/2, 0), 1)
// with the product and sum fused, the sum then rounded once: the bits of XNNPACK's x86
// kernels with FMA. Every path makes the same bits.

#include <cstddef>

#include "platform/system/cpu_features.h"

namespace platform::segmentation {

struct BandFinish {
  bool hard_swish = false;        // first, on the clamped result
  const float* addend = nullptr;  // then added, element by element; never the output
  bool any() const { return hard_swish || addend; }
};

inline constexpr system::VectorPath kBandFinishPaths[] = {
    system::VectorPath::portable, system::VectorPath::avx2, system::VectorPath::avx512,
    system::VectorPath::neon};

// Floats of output made before they are finished: a band well inside the L1 cache.
constexpr std::size_t kBandFloats = 4096;

// `count` floats of output, the first of which is element `first` of the addend's map.
void finish_band(const BandFinish& finish, float* output, std::size_t first, std::size_t count,
                 system::VectorPath path);

}  // namespace platform::segmentation
