#include "platform/segmentation/kernels/output_band.h"

#include <algorithm>
#include <cmath>

#if PELMORA_X86_PATHS
#include <immintrin.h>
#endif
#if PELMORA_ARM_PATHS
#include <arm_neon.h>
#endif

namespace platform::segmentation {
namespace {

constexpr float kSixth = 1.0f / 6.0f;

inline float hard_swish(float x) {
  return std::min(std::max(std::fma(x, kSixth, 0.5f), 0.0f), 1.0f) * x;
}

void finish_portable(const BandFinish& f, float* out, const float* addend, std::size_t count) {
  if (f.hard_swish) {
    for (std::size_t i = 0; i < count; ++i) out[i] = hard_swish(out[i]);
  }
  if (addend) {
    for (std::size_t i = 0; i < count; ++i) out[i] += addend[i];
  }
}

#if PELMORA_X86_PATHS
template <bool kSwish, bool kAdds>
__attribute__((target("avx2,fma"))) void finish_avx2(float* out, const float* addend,
                                                     std::size_t count) {
  const __m256 sixth = _mm256_set1_ps(kSixth), half = _mm256_set1_ps(0.5f);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256 x = _mm256_loadu_ps(out + i);
    if constexpr (kSwish) {
      const __m256 t = _mm256_min_ps(_mm256_max_ps(_mm256_fmadd_ps(x, sixth, half), zero), one);
      x = _mm256_mul_ps(t, x);
    }
    if constexpr (kAdds) x = _mm256_add_ps(x, _mm256_loadu_ps(addend + i));
    _mm256_storeu_ps(out + i, x);
  }
  finish_portable(BandFinish{kSwish, nullptr}, out + i, kAdds ? addend + i : nullptr, count - i);
}

__attribute__((target("avx2,fma"))) void finish_avx2(const BandFinish& f, float* out,
                                                     const float* addend, std::size_t count) {
  if (f.hard_swish && addend) {
    finish_avx2<true, true>(out, addend, count);
  } else if (f.hard_swish) {
    finish_avx2<true, false>(out, addend, count);
  } else if (addend) {
    finish_avx2<false, true>(out, addend, count);
  }
}

template <bool kSwish, bool kAdds>
__attribute__((target("avx512f"))) inline __m512 finish16(__m512 x, const float* addend) {
  if constexpr (kSwish) {
    constexpr __mmask16 kAll = 0xffff;
    __m512 t = _mm512_fmadd_ps(x, _mm512_set1_ps(kSixth), _mm512_set1_ps(0.5f));
    // With an all-lanes mask: GCC 12's plain max starts from an undefined vector.
    t = _mm512_mask_max_ps(t, kAll, t, _mm512_setzero_ps());
    t = _mm512_mask_min_ps(t, kAll, t, _mm512_set1_ps(1.0f));
    x = _mm512_mul_ps(t, x);
  }
  if constexpr (kAdds) x = _mm512_add_ps(x, _mm512_loadu_ps(addend));
  return x;
}

template <bool kSwish, bool kAdds>
__attribute__((target("avx512f"))) void finish_avx512(float* out, const float* addend,
                                                      std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    _mm512_storeu_ps(out + i, finish16<kSwish, kAdds>(_mm512_loadu_ps(out + i), addend + i));
  }
  if (i < count) {
    const auto lanes = static_cast<__mmask16>((1u << (count - i)) - 1u);
    alignas(64) float tail[16] = {};
    if (kAdds) std::copy(addend + i, addend + count, tail);
    const __m512 x = finish16<kSwish, kAdds>(_mm512_maskz_loadu_ps(lanes, out + i), tail);
    _mm512_mask_storeu_ps(out + i, lanes, x);
  }
}

__attribute__((target("avx512f"))) void finish_avx512(const BandFinish& f, float* out,
                                                      const float* addend, std::size_t count) {
  if (f.hard_swish && addend) {
    finish_avx512<true, true>(out, addend, count);
  } else if (f.hard_swish) {
    finish_avx512<true, false>(out, addend, count);
  } else if (addend) {
    finish_avx512<false, true>(out, addend, count);
  }
}
#endif

#if PELMORA_ARM_PATHS
void finish_neon(const BandFinish& f, float* out, const float* addend, std::size_t count) {
  const float32x4_t sixth = vdupq_n_f32(kSixth), half = vdupq_n_f32(0.5f);
  const float32x4_t zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    float32x4_t x = vld1q_f32(out + i);
    if (f.hard_swish) {
      const float32x4_t t = vminq_f32(vmaxq_f32(vfmaq_f32(half, x, sixth), zero), one);
      x = vmulq_f32(t, x);
    }
    if (addend) x = vaddq_f32(x, vld1q_f32(addend + i));
    vst1q_f32(out + i, x);
  }
  finish_portable(f, out + i, addend ? addend + i : nullptr, count - i);
}
#endif

}  // namespace

void finish_band(const BandFinish& finish, float* output, std::size_t first, std::size_t count,
                 [[maybe_unused]] system::VectorPath path) {
  const float* addend = finish.addend ? finish.addend + first : nullptr;
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::avx512) {
    finish_avx512(finish, output, addend, count);
    return;
  }
  if (path == system::VectorPath::avx2) {
    finish_avx2(finish, output, addend, count);
    return;
  }
#endif
#if PELMORA_ARM_PATHS
  if (path == system::VectorPath::neon) {
    finish_neon(finish, output, addend, count);
    return;
  }
#endif
  finish_portable(finish, output, addend, count);
}

}  // namespace platform::segmentation
