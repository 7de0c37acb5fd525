#include "platform/segmentation/kernels/max_pool.h"

#include <algorithm>

namespace platform::segmentation {
namespace {

// Each output pixel the largest of its window's pixels, channel by channel: the first two
// of the window's top row, then those of its bottom row (the same pixel again where the
// window is cut by the edge, which changes no maximum).
[[gnu::always_inline]] inline void pool(const MaxPoolGeometry& g, const float* input,
                                        std::size_t in_stride, float* output,
                                        std::size_t out_stride) {
  const std::size_t channels = g.channels, out_h = g.out_h(), out_w = g.out_w();
  for (std::size_t y = 0; y < out_h; ++y) {
    const float* top = input + 2 * y * g.in_w * in_stride;
    const float* bottom = 2 * y + 1 < g.in_h ? top + g.in_w * in_stride : top;
    float* out = output + y * out_w * out_stride;
    for (std::size_t x = 0; x < out_w; ++x, out += out_stride) {
      const std::size_t left = 2 * x * in_stride;
      const std::size_t right = 2 * x + 1 < g.in_w ? left + in_stride : left;
      const float* __restrict a = top + left;
      const float* __restrict b = top + right;
      const float* __restrict c = bottom + left;
      const float* __restrict d = bottom + right;
      float* __restrict o = out;
      for (std::size_t k = 0; k < channels; ++k) {
        o[k] = std::max(std::max(a[k], b[k]), std::max(c[k], d[k]));
      }
    }
  }
}

#if PELMORA_X86_PATHS
// The same loops, which the compiler widens to AVX2's vectors.
__attribute__((target("avx2"))) void pool_avx2(const MaxPoolGeometry& g, const float* input,
                                               std::size_t in_stride, float* output,
                                               std::size_t out_stride) {
  pool(g, input, in_stride, output, out_stride);
}
#endif

void pool_portable(const MaxPoolGeometry& g, const float* input, std::size_t in_stride,
                   float* output, std::size_t out_stride) {
  pool(g, input, in_stride, output, out_stride);
}

}  // namespace

void max_pool_2x2(const MaxPoolGeometry& geometry, const float* input, std::size_t in_pixel_stride,
                  float* output, std::size_t out_pixel_stride) {
#if PELMORA_X86_PATHS
  if (system::best_path(kMaxPoolPaths) == system::VectorPath::avx2) {
    pool_avx2(geometry, input, in_pixel_stride, output, out_pixel_stride);
    return;
  }
#endif
  pool_portable(geometry, input, in_pixel_stride, output, out_pixel_stride);
}

}  // namespace platform::segmentation
