#include "platform/image/png_unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::image {
namespace {

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

std::uint8_t paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

void add_up(const std::uint8_t* previous, const std::uint8_t* filtered, std::uint8_t* out,
            std::size_t begin, std::size_t bytes) {
  for (std::size_t i = begin; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(filtered[i] + previous[i]);
  }
}

#if defined(__SSE2__)

// One pixel of `Bpp` bytes, in the low bytes of a vector, and back.
template <int Bpp>
__m128i load_pixel(const std::uint8_t* p) {
  std::uint32_t value = 0;
  std::memcpy(&value, p, Bpp);
  return _mm_cvtsi32_si128(static_cast<int>(value));
}

template <int Bpp>
void store_pixel(std::uint8_t* p, __m128i pixel) {
  const auto value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(pixel));
  std::memcpy(p, &value, Bpp);
}

__m128i abs_epi16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

__m128i select(__m128i mask, __m128i when_set, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, when_set), _mm_andnot_si128(mask, otherwise));
}

// Sub, average and Paeth for 3 and 4 bytes a pixel: each pixel depends on the one to its
// left, so the lanes are the samples of one pixel, widened to 16 bits for the arithmetic.
// The first pixel takes zeros for its left and upper-left neighbours, as PNG has it.
template <int Bpp>
void unfilter_pixels(std::uint8_t filter, const std::uint8_t* previous,
                     const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i left = zero;  // bytes
  __m128i upper_left = zero;
  switch (filter) {
    case kSub:
      for (std::size_t i = 0; i < bytes; i += Bpp) {
        left = _mm_add_epi8(load_pixel<Bpp>(filtered + i), left);
        store_pixel<Bpp>(out + i, left);
      }
      break;
    case kAverage:
      for (std::size_t i = 0; i < bytes; i += Bpp) {
        const __m128i up = _mm_unpacklo_epi8(load_pixel<Bpp>(previous + i), zero);
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi8(left, zero), up), 1);
        left = _mm_add_epi8(load_pixel<Bpp>(filtered + i), _mm_packus_epi16(mean, mean));
        store_pixel<Bpp>(out + i, left);
      }
      break;
    default:  // Paeth
      for (std::size_t i = 0; i < bytes; i += Bpp) {
        const __m128i a = _mm_unpacklo_epi8(left, zero);
        const __m128i b = _mm_unpacklo_epi8(load_pixel<Bpp>(previous + i), zero);
        const __m128i c = upper_left;
        const __m128i b_minus_c = _mm_sub_epi16(b, c);
        const __m128i a_minus_c = _mm_sub_epi16(a, c);
        const __m128i pa = abs_epi16(b_minus_c);
        const __m128i pb = abs_epi16(a_minus_c);
        const __m128i pc = abs_epi16(_mm_add_epi16(b_minus_c, a_minus_c));
        const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
        const __m128i predictor =
            select(_mm_cmpeq_epi16(smallest, pa), a, select(_mm_cmpeq_epi16(smallest, pb), b, c));
        left = _mm_add_epi8(load_pixel<Bpp>(filtered + i), _mm_packus_epi16(predictor, predictor));
        store_pixel<Bpp>(out + i, left);
        upper_left = b;
      }
      break;
  }
}

#endif

}  // namespace

bool unfilter_row_portable(std::uint8_t filter, int bytes_per_pixel, const std::uint8_t* previous,
                           const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  const auto bpp = static_cast<std::size_t>(bytes_per_pixel);
  switch (filter) {
    case kNone:
      std::memcpy(out, filtered, bytes);
      return true;
    case kSub:
      for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(filtered[i] + (i >= bpp ? out[i - bpp] : 0));
      }
      return true;
    case kUp:
      add_up(previous, filtered, out, 0, bytes);
      return true;
    case kAverage:
      for (std::size_t i = 0; i < bytes; ++i) {
        const int left = i >= bpp ? out[i - bpp] : 0;
        out[i] = static_cast<std::uint8_t>(filtered[i] + ((left + previous[i]) >> 1));
      }
      return true;
    case kPaeth:
      for (std::size_t i = 0; i < bytes; ++i) {
        const int left = i >= bpp ? out[i - bpp] : 0;
        const int upper_left = i >= bpp ? previous[i - bpp] : 0;
        out[i] =
            static_cast<std::uint8_t>(filtered[i] + paeth_predictor(left, previous[i], upper_left));
      }
      return true;
    default:
      return false;
  }
}

bool unfilter_row(std::uint8_t filter, int bytes_per_pixel, const std::uint8_t* previous,
                  const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
#if defined(__SSE2__)
  if (filter == kUp) {
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
      const __m128i sum =
          _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(filtered + i)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), sum);
    }
    add_up(previous, filtered, out, i, bytes);
    return true;
  }
  if (filter >= kSub && filter <= kPaeth &&
      bytes % static_cast<std::size_t>(bytes_per_pixel) == 0) {
    if (bytes_per_pixel == 3) {
      unfilter_pixels<3>(filter, previous, filtered, out, bytes);
      return true;
    }
    if (bytes_per_pixel == 4) {
      unfilter_pixels<4>(filter, previous, filtered, out, bytes);
      return true;
    }
  }
#endif
  return unfilter_row_portable(filter, bytes_per_pixel, previous, filtered, out, bytes);
}

PngRowUnfilter::PngRowUnfilter(std::size_t row_bytes, int bytes_per_pixel)
    : row_bytes_(row_bytes), bytes_per_pixel_(bytes_per_pixel), rows_(3 * row_bytes) {
  previous_ = rows_.data();
}

const std::uint8_t* PngRowUnfilter::next(const std::uint8_t* filtered, std::uint8_t* out) {
  if (out == nullptr) {
    out = rows_.data() + (1 + next_own_row_) * row_bytes_;
    next_own_row_ ^= 1;
  }
  if (!unfilter_row(filtered[0], bytes_per_pixel_, previous_, filtered + 1, out, row_bytes_)) {
    return nullptr;
  }
  previous_ = out;
  return out;
}

}  // namespace platform::image
