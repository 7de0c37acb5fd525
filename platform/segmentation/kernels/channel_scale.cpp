/*
 * Multiplies a map of interleaved channels by one factor per channel, clamps each product and,
 * where an addend is given, adds it after the clamp. The overload without a path picks one, and
 * the other dispatches to the portable, AVX2 or AVX-512 wrapper. The wrappers share one inlined
 * loop and differ in the target they are compiled for, so a change to the arithmetic belongs in
 * that loop and reaches all three.
 */
#include "platform/segmentation/kernels/channel_scale.h"

#include <algorithm>

namespace platform::segmentation {
namespace {

// The clamp stands between the product and the sum, so no fused multiply-add can join them.
template <bool kAdds>
[[gnu::always_inline]] inline void scale(const float* input, const float* scale,
                                         const float* addend, float* output, std::size_t pixels,
                                         std::size_t channels, float low, float high) {
  // The factors start over at each pixel, while input, addend and output advance by a row of
  // channels.
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* in = input + p * channels;
    float* out = output + p * channels;
    if constexpr (kAdds) {
      const float* add = addend + p * channels;
      for (std::size_t c = 0; c < channels; ++c) {
        // The addend is not clamped, so a result may leave the range: with 0 to 6, a product of 7
        // becomes 6, and an addend of 1.5 makes it 7.5.
        out[c] = std::min(std::max(in[c] * scale[c], low), high) + add[c];
      }
    } else {
      for (std::size_t c = 0; c < channels; ++c) {
        out[c] = std::min(std::max(in[c] * scale[c], low), high);
      }
    }
  }
}

// Tests the addend once, outside the loops. It must be inlined, as must the loop, to be compiled
// with the instruction set of the wrapper that calls it.
[[gnu::always_inline]] inline void scale_either(const float* input, const float* factors,
                                                const float* addend, float* output,
                                                std::size_t pixels, std::size_t channels, float low,
                                                float high) {
  if (addend) {
    scale<true>(input, factors, addend, output, pixels, channels, low, high);
  } else {
    scale<false>(input, factors, nullptr, output, pixels, channels, low, high);
  }
}

void scale_portable(const float* input, const float* factors, const float* addend, float* output,
                    std::size_t pixels, std::size_t channels, float low, float high) {
  scale_either(input, factors, addend, output, pixels, channels, low, high);
}

#if PELMORA_X86_PATHS
// The same loop in wider vectors: one product and a clamp per element, the same on all.
__attribute__((target("avx2"))) void scale_avx2(const float* input, const float* factors,
                                                const float* addend, float* output,
                                                std::size_t pixels, std::size_t channels, float low,
                                                float high) {
  scale_either(input, factors, addend, output, pixels, channels, low, high);
}

// GCC would stay with 256-bit vectors unless told; clang 14 takes no width in the attribute.
#if defined(__clang__)
#define PELMORA_AVX512_LOOP "avx512f"
#else
#define PELMORA_AVX512_LOOP "avx512f,prefer-vector-width=512"
#endif
// AVX-512F has fused multiply-adds of its own, so on this path the clamp between product and sum
// is what keeps the rounding in two steps.
__attribute__((target(PELMORA_AVX512_LOOP))) void scale_avx512(
    const float* input, const float* factors, const float* addend, float* output,
    std::size_t pixels, std::size_t channels, float low, float high) {
  scale_either(input, factors, addend, output, pixels, channels, low, high);
}
#undef PELMORA_AVX512_LOOP
#endif

}  // namespace

void scale_channels(const float* input, const float* scale, float* output, std::size_t pixels,
                    std::size_t channels, float low, float high, const float* addend) {
  scale_channels(input, scale, output, pixels, channels, low, high, addend,
                 system::best_path(kChannelScalePaths));
}

void scale_channels(const float* input, const float* scale, float* output, std::size_t pixels,
                    std::size_t channels, float low, float high, const float* addend,
                    [[maybe_unused]] system::VectorPath path) {
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::avx512) {
    scale_avx512(input, scale, addend, output, pixels, channels, low, high);
    return;
  }
  if (path == system::VectorPath::avx2) {
    scale_avx2(input, scale, addend, output, pixels, channels, low, high);
    return;
  }
#endif
  // Reached for the portable path, and for any path in a build without the x86 ones.
  scale_portable(input, scale, addend, output, pixels, channels, low, high);
}

}  // namespace platform::segmentation
