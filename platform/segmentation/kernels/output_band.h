#pragma once

// What a kernel does to each band of its output right after writing it, while the band is
// still in cache: a HARD_SWISH and an ADD that the execution plan folded into it, instead
// of a pass over the whole map each. The hard swish is x * min(max(x * 1/6 + 1/2, 0), 1)
// with the product and sum fused, the sum then rounded once: the bits of XNNPACK's x86
// kernels with FMA. Every path makes the same bits.

#include <algorithm>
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

// The runs of a convolution over a map of rows, each band of rows finished as soon as it
// is made. `Kernel` makes the output rows of a geometry with `run_rows(geometry, input,
// output, path)`, its geometry is `g_` and `input_channels(g)` and `output_channels(g)`
// count the channels of a pixel: all of them private, this class their friend.
template <class Kernel>
class RowConvolution {
 public:
  // output: [out_h, out_w, output channels] from input: [in_h, in_w, input channels]; no
  // overlap.
  void run(const float* input, float* output) const {
    run(input, output, system::best_path(Kernel::kPaths));
  }
  // The same on `path`, which this CPU must have (system::cpu_has).
  void run(const float* input, float* output, system::VectorPath path) const {
    kernel().run_rows(kernel().g_, input, output, path);
  }
  // The same, each band of a few rows finished as soon as it is made; the addend is
  // [out_h, out_w, output channels].
  void run(const float* input, float* output, const BandFinish& finish) const {
    run(input, output, finish, system::best_path(Kernel::kPaths));
  }
  void run(const float* input, float* output, const BandFinish& finish,
           system::VectorPath path) const {
    const auto& g = kernel().g_;
    if (!finish.any()) {
      kernel().run_rows(g, input, output, path);
      return;
    }
    // A band of output rows is the same convolution of the input rows it reads, with the
    // padding above it only where the band starts above the input: each pixel makes the
    // same sums as in one run of the whole map.
    const std::size_t row_floats = g.out_w * Kernel::output_channels(g);
    const std::size_t band = std::max<std::size_t>(1, kBandFloats / row_floats);
    for (std::size_t y = 0; y < g.out_h; y += band) {
      auto part = g;
      part.out_h = std::min(band, g.out_h - y);
      const std::size_t top = y * g.stride_h;
      std::size_t skipped = 0;
      if (top >= g.pad_top) {
        skipped = std::min(top - g.pad_top, g.in_h);
        part.pad_top = 0;
      } else {
        part.pad_top = g.pad_top - top;
      }
      part.in_h = g.in_h - skipped;
      kernel().run_rows(part, input + skipped * g.in_w * Kernel::input_channels(g),
                        output + y * row_floats, path);
      finish_band(finish, output + y * row_floats, y * row_floats, part.out_h * row_floats, path);
    }
  }

 private:
  const Kernel& kernel() const { return static_cast<const Kernel&>(*this); }
};

}  // namespace platform::segmentation
