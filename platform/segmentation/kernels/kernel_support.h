#pragma once

// Pieces that the convolution kernels share.

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "platform/system/cpu_features.h"

#if PELMORA_X86_PATHS
#include <immintrin.h>
#endif

namespace platform::segmentation::kernels {

// An allocator of memory that starts on a cache line: a vector of sixteen floats from a
// multiple of sixteen then reads one line, not two.
template <class T>
struct LineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kLine{64};
  LineAllocator() = default;
  template <class U>
  explicit LineAllocator(const LineAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  // Unsized: clang 14 declares no sized delete unless asked to.
  void deallocate(T* p, std::size_t) { ::operator delete(p, kLine); }
  friend bool operator==(const LineAllocator&, const LineAllocator&) { return true; }
};

// Packed weights, each tile of sixteen on its own lines.
using LineFloats = std::vector<float, LineAllocator<float>>;

// The input pixel that tap (ky, kx) of output (oy, ox) reads in an image of `channels`
// interleaved channels, or `zeros` where the tap falls in the padding.
template <class Geometry>
inline const float* tap_source(const Geometry& g, std::size_t channels, const float* input,
                               const float* zeros, std::size_t oy, std::size_t ox, std::size_t ky,
                               std::size_t kx) {
  const std::ptrdiff_t iy =
      static_cast<std::ptrdiff_t>(oy * g.stride_h + ky) - static_cast<std::ptrdiff_t>(g.pad_top);
  const std::ptrdiff_t ix =
      static_cast<std::ptrdiff_t>(ox * g.stride_w + kx) - static_cast<std::ptrdiff_t>(g.pad_left);
  if (iy < 0 || ix < 0 || iy >= static_cast<std::ptrdiff_t>(g.in_h) ||
      ix >= static_cast<std::ptrdiff_t>(g.in_w)) {
    return zeros;
  }
  return input + (static_cast<std::size_t>(iy) * g.in_w + static_cast<std::size_t>(ix)) * channels;
}

// The outputs whose whole window lies inside the input and so reads no padding: rows
// y_first .. y_end-1, columns x_first .. x_end-1.
struct InsideOutputs {
  std::size_t y_first = 0, y_end = 0, x_first = 0, x_end = 0;
};

template <class Geometry>
InsideOutputs inside_outputs(const Geometry& g) {
  const auto span = [](std::size_t pad, std::size_t stride, std::size_t kernel, std::size_t in,
                       std::size_t out, std::size_t& first, std::size_t& end) {
    first = (pad + stride - 1) / stride;
    end = in + pad >= kernel ? std::min(out, (in + pad - kernel) / stride + 1) : 0;
    if (end < first) end = first;
  };
  InsideOutputs inside;
  span(g.pad_top, g.stride_h, g.kernel_h, g.in_h, g.out_h, inside.y_first, inside.y_end);
  span(g.pad_left, g.stride_w, g.kernel_w, g.in_w, g.out_w, inside.x_first, inside.x_end);
  return inside;
}

#if PELMORA_X86_PATHS
// Stores the 16 results of two vectors, or the first `width` of them.
__attribute__((target("avx2,fma"))) inline void store16(float* out, __m256 a, __m256 b,
                                                        std::size_t width) {
  constexpr std::size_t kSixteen = 16;
  if (width == kSixteen) {
    _mm256_storeu_ps(out, a);
    _mm256_storeu_ps(out + 8, b);
    return;
  }
  alignas(32) float tmp[kSixteen];
  _mm256_store_ps(tmp, a);
  _mm256_store_ps(tmp + 8, b);
  std::copy(tmp, tmp + width, out);
}

// min(max(v, low), high), as the AVX2 kernels clamp. Written with an all-lanes mask: GCC 12's
// plain _mm512_max_ps starts from an undefined vector, which -Wuninitialized reports.
__attribute__((target("avx512f"))) inline __m512 clamp512(__m512 v, __m512 low, __m512 high) {
  constexpr __mmask16 kAll = 0xffff;
  v = _mm512_mask_max_ps(v, kAll, v, low);
  return _mm512_mask_min_ps(v, kAll, v, high);
}

// The first `width` (at most 16) lanes.
__attribute__((target("avx512f"))) inline __mmask16 first_lanes(std::size_t width) {
  return static_cast<__mmask16>((1u << width) - 1u);
}
#endif

}  // namespace platform::segmentation::kernels
