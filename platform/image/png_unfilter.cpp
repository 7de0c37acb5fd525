/*
 * Turns filtered PNG rows back into samples, adding to each byte a prediction made from its left,
 * upper and upper-left neighbours, modulo 256. unfilter_row picks the quickest route for the
 * filter and pixel size: SSE2 code, plain loops for 1 and 2 bytes a pixel, or the portable loop,
 * which also refuses unknown filter types. PngRowUnfilter calls it row by row and keeps a pointer
 * to its last output as the row above, so rows must arrive in image order and that output must
 * stay unchanged until the next row is done.
 */
#include "platform/image/png_unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::image {
namespace {

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The estimate is a + b - c, so its distance from a is |b - c|, from b |a - c| and from c |a + b -
// 2c|. Ties go to a, then b, then c, and an encoder relies on that order. With a = 10, b = 20, c =
// 10 the distances are 10, 0 and 10, and b is chosen.
std::uint8_t paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// `begin` lets a caller that has already done the start of the row, by vector or otherwise, leave
// only the tail to this loop.
void add_up(const std::uint8_t* previous, const std::uint8_t* filtered, std::uint8_t* out,
            std::size_t begin, std::size_t bytes) {
  for (std::size_t i = begin; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(filtered[i] + previous[i]);
  }
}

#if defined(__SSE2__)

// One pixel in the low bytes of a vector, and back: four bytes, or three assembled in a
// register (a three-byte copy through memory stalls the load that follows it).
__m128i load_4(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, 4);
  return _mm_cvtsi32_si128(static_cast<int>(value));
}

void store_4(std::uint8_t* p, __m128i pixel) {
  const auto value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(pixel));
  std::memcpy(p, &value, 4);
}

// Touches three bytes only, so it can load a row's last pixel without reading past the end; the
// fourth lane is zero.
__m128i load_3(const std::uint8_t* p) {
  return _mm_cvtsi32_si128(static_cast<int>(p[0] | p[1] << 8 | p[2] << 16));
}

void store_3(std::uint8_t* p, __m128i pixel) {
  const auto value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(pixel));
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
}

// The larger of x and -x. The differences passed in lie within -510 to 510, far from -32768, whose
// negation does not fit in 16 bits.
__m128i abs_epi16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// Each lane of `mask` must be all ones or all zeros, as the compare instructions leave it;
// anything else would mix the bits of both choices.
__m128i select(__m128i mask, __m128i when_set, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, when_set), _mm_andnot_si128(mask, otherwise));
}

// Sub, average and Paeth for 3 and 4 bytes a pixel: each pixel depends on the one to its
// left, so the lanes are the samples of one pixel, widened to 16 bits for the arithmetic.
// The first pixel takes zeros for its left and upper-left neighbours, as PNG has it.
// Pixels of 3 bytes are moved 4 bytes at a time but the last, the spare lane holding
// whatever follows, which the next pixel overwrites.
template <int Bpp, std::uint8_t Filter>
void unfilter_pixels(const std::uint8_t* previous, const std::uint8_t* filtered, std::uint8_t* out,
                     std::size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i left = zero;  // bytes
  __m128i upper_left = zero;
  // `left` is both the result of one step and the left neighbour for the following one, so steps
  // must run in pixel order, each result stored before the next step.
  const auto step = [&](__m128i f, __m128i up_bytes) {
    if constexpr (Filter == kSub) {
      left = _mm_add_epi8(f, left);
    } else if constexpr (Filter == kAverage) {
      // The sum needs more than 8 bits, and the half must round down: 255 and 254 give 509 >> 1 =
      // 254. The byte average instruction rounds up and would give 255.
      const __m128i up = _mm_unpacklo_epi8(up_bytes, zero);
      const __m128i mean = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi8(left, zero), up), 1);
      left = _mm_add_epi8(f, _mm_packus_epi16(mean, mean));
    } else {
      const __m128i a = _mm_unpacklo_epi8(left, zero);
      const __m128i b = _mm_unpacklo_epi8(up_bytes, zero);
      const __m128i c = upper_left;
      const __m128i b_minus_c = _mm_sub_epi16(b, c);
      const __m128i a_minus_c = _mm_sub_epi16(a, c);
      const __m128i pa = abs_epi16(b_minus_c);
      const __m128i pb = abs_epi16(a_minus_c);
      // (b - c) + (a - c) is a + b - 2c, so the two differences already at hand give the third
      // distance.
      const __m128i pc = abs_epi16(_mm_add_epi16(b_minus_c, a_minus_c));
      // Testing pa against the minimum first, then pb, keeps the tie order of paeth_predictor: a
      // lane where all three distances are equal takes a.
      const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
      const __m128i predictor =
          select(_mm_cmpeq_epi16(smallest, pa), a, select(_mm_cmpeq_epi16(smallest, pb), b, c));
      left = _mm_add_epi8(f, _mm_packus_epi16(predictor, predictor));
      // The sample above this pixel is the upper-left neighbour of the next one; it is kept
      // widened, ready for the subtraction.
      upper_left = b;
    }
  };
  std::size_t i = 0;
  // With 3 bytes a pixel this stops before the last pixel, as a fourth byte would lie past the
  // row: for 6 bytes it handles i = 0 and stops at i = 3. With 4 bytes a pixel it covers the whole
  // row.
  for (; i + 4 <= bytes; i += Bpp) {
    step(load_4(filtered + i), Filter == kSub ? zero : load_4(previous + i));
    // For 3-byte pixels this also writes the first byte of the next pixel in `out`. Were `out` the
    // same memory as `filtered`, that byte would be lost before it is loaded.
    store_4(out + i, left);
  }
  if constexpr (Bpp == 3) {
    if (i < bytes) {
      step(load_3(filtered + i), Filter == kSub ? zero : load_3(previous + i));
      store_3(out + i, left);
    }
  }
}

template <int Bpp>
void unfilter_pixels(std::uint8_t filter, const std::uint8_t* previous,
                     const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  switch (filter) {
    case kSub:
      unfilter_pixels<Bpp, kSub>(previous, filtered, out, bytes);
      break;
    case kAverage:
      unfilter_pixels<Bpp, kAverage>(previous, filtered, out, bytes);
      break;
    // Stands for Paeth alone: unfilter_row has dealt with up rows and lets no type outside 1 to 4
    // come here.
    default:
      unfilter_pixels<Bpp, kPaeth>(previous, filtered, out, bytes);
      break;
  }
}

#endif

// Sub, average and Paeth for 1 and 2 bytes a pixel, whose chains of neighbours leave
// vectors nothing to do: the plain loop, with the first pixel apart and no branches.
template <int Bpp>
void unfilter_small_pixels(std::uint8_t filter, const std::uint8_t* previous,
                           const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  // Keeps the first-pixel code within a row shorter than one pixel.
  const std::size_t first = bytes < Bpp ? bytes : Bpp;
  switch (filter) {
    case kSub:
      std::memcpy(out, filtered, first);
      for (std::size_t i = Bpp; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(filtered[i] + out[i - Bpp]);
      }
      break;
    case kAverage:
      // The left neighbour counts as zero here, so the average is half the sample above.
      for (std::size_t i = 0; i < first; ++i) {
        out[i] = static_cast<std::uint8_t>(filtered[i] + (previous[i] >> 1));
      }
      for (std::size_t i = Bpp; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(filtered[i] + ((out[i - Bpp] + previous[i]) >> 1));
      }
      break;
    default:  // Paeth
      // With a and c zero the distances are b, 0 and b, so the predictor is always b and the first
      // pixel is undone as an up filter would be.
      add_up(previous, filtered, out, 0, first);
      for (std::size_t i = Bpp; i < bytes; ++i) {
        const int a = out[i - Bpp];
        const int b = previous[i];
        const int c = previous[i - Bpp];
        const int pa = std::abs(b - c);
        const int pb = std::abs(a - c);
        const int pc = std::abs(a + b - 2 * c);
        const int nearer = pb <= pc ? b : c;
        out[i] = static_cast<std::uint8_t>(filtered[i] + (pa <= pb && pa <= pc ? a : nearer));
      }
      break;
  }
}

}  // namespace

// The left neighbour is read from `out`, already unfiltered, so bytes must be done in ascending
// order. An unknown filter type returns false with `out` untouched.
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
  // Up looks only at the byte above, so pixel size does not matter and 16 bytes go at once; add_up
  // does the rest. A row of 35 bytes takes two vectors, then 3 single bytes.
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
  // The pixel loops assume whole pixels, so a row that ends within one is left to the portable
  // code below.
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
  // Without SSE2 an up row gets this far, and the default case of the small-pixel loops would undo
  // it as Paeth; the last condition sends it to the portable code.
  if (filter >= kSub && filter <= kPaeth && filter != kUp) {
    if (bytes_per_pixel == 1) {
      unfilter_small_pixels<1>(filter, previous, filtered, out, bytes);
      return true;
    }
    if (bytes_per_pixel == 2) {
      unfilter_small_pixels<2>(filter, previous, filtered, out, bytes);
      return true;
    }
  }
  // Takes unfiltered rows, unknown types and whatever the quicker routes passed over.
  return unfilter_row_portable(filter, bytes_per_pixel, previous, filtered, out, bytes);
}

// The vector starts zeroed and its first third is never written: it is the row of zeros above the
// image's first row.
PngRowUnfilter::PngRowUnfilter(std::size_t row_bytes, int bytes_per_pixel)
    : row_bytes_(row_bytes), bytes_per_pixel_(bytes_per_pixel), rows_(3 * row_bytes) {
  previous_ = rows_.data();
}

const std::uint8_t* PngRowUnfilter::next(const std::uint8_t* filtered, std::uint8_t* out) {
  if (out == nullptr) {
    // Own rows alternate between offsets row_bytes_ and 2 * row_bytes_, so that a row is not
    // written over the one it is predicted from.
    out = rows_.data() + (1 + next_own_row_) * row_bytes_;
    next_own_row_ ^= 1;
  }
  // The first byte is the filter type and the samples follow it, so `filtered` must hold
  // row_bytes_ + 1 bytes.
  if (!unfilter_row(filtered[0], bytes_per_pixel_, previous_, filtered + 1, out, row_bytes_)) {
    return nullptr;
  }
  previous_ = out;
  return out;
}

}  // namespace platform::image
