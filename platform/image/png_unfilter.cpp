#include "platform/image/png_unfilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/image/png_unfilter_neon.h"
#include "platform/system/cpu_features.h"

#if PELMORA_X86_PATHS
#include <immintrin.h>
// The AVX2 loops pass 256-bit vectors between functions that are always inlined into ones
// built for AVX2; GCC warns at the end of the file of an ABI no call of them uses.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// clang 14 refuses 256-bit vectors passed to the Paeth template, which is built for no
// instruction set of its own, before it inlines it; there the AVX2 path takes the AVX
// loops, which give the same bytes.
#if defined(__clang__)
#define PELMORA_FOUR_ROW_PAETH 0
#else
#define PELMORA_FOUR_ROW_PAETH 1
#endif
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

void add_up(const std::uint8_t* previous, const std::uint8_t* filtered, std::uint8_t* out,
            std::size_t begin, std::size_t bytes) {
  for (std::size_t i = begin; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(filtered[i] + previous[i]);
  }
}

#if PELMORA_X86_PATHS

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

// A pixel of 1 to 3 bytes, which does not take 4 bytes from memory.
template <int Bpp>
__m128i load_small(const std::uint8_t* p) {
  if constexpr (Bpp == 1) return _mm_cvtsi32_si128(p[0]);
  if constexpr (Bpp == 2) return _mm_cvtsi32_si128(p[0] | p[1] << 8);
  return load_3(p);
}

template <int Bpp>
void store_small(std::uint8_t* p, __m128i pixel) {
  const auto value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(pixel));
  for (int i = 0; i < Bpp; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

__m128i widen(__m128i bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }

// The vector operations of the Paeth step on 16-bit lanes, for each instruction set:
// SSE2 and AVX on 128-bit vectors (AVX saves a step of each pixel's chain, a select of
// SSE2 taking two), AVX2 on 256-bit ones. The loops below are built for each set, and
// inline them.
struct Sse2 {
  using Vector = __m128i;
  static Vector zero() { return _mm_setzero_si128(); }
  static Vector add8(Vector a, Vector b) { return _mm_add_epi8(a, b); }
  static Vector add16(Vector a, Vector b) { return _mm_add_epi16(a, b); }
  static Vector sub16(Vector a, Vector b) { return _mm_sub_epi16(a, b); }
  static Vector min16(Vector a, Vector b) { return _mm_min_epi16(a, b); }
  static Vector max16(Vector a, Vector b) { return _mm_max_epi16(a, b); }
  static Vector greater16(Vector a, Vector b) { return _mm_cmpgt_epi16(a, b); }
  static Vector equal8(Vector a, Vector b) { return _mm_cmpeq_epi8(a, b); }
  static Vector halve16(Vector a) { return _mm_srai_epi16(a, 1); }
  static Vector both(Vector a, Vector b) { return _mm_and_si128(a, b); }
  static Vector select(Vector mask, Vector when_set, Vector otherwise) {
    return _mm_or_si128(_mm_and_si128(mask, when_set), _mm_andnot_si128(mask, otherwise));
  }
};

struct Avx : Sse2 {
  __attribute__((target("avx"))) static Vector select(Vector mask, Vector when_set,
                                                      Vector otherwise) {
    return _mm_blendv_epi8(otherwise, when_set, mask);
  }
};

#if PELMORA_FOUR_ROW_PAETH
#define PELMORA_AVX2 __attribute__((target("avx2")))
struct Avx2 {
  using Vector = __m256i;
  PELMORA_AVX2 static Vector zero() { return _mm256_setzero_si256(); }
  PELMORA_AVX2 static Vector add8(Vector a, Vector b) { return _mm256_add_epi8(a, b); }
  PELMORA_AVX2 static Vector add16(Vector a, Vector b) { return _mm256_add_epi16(a, b); }
  PELMORA_AVX2 static Vector sub16(Vector a, Vector b) { return _mm256_sub_epi16(a, b); }
  PELMORA_AVX2 static Vector min16(Vector a, Vector b) { return _mm256_min_epi16(a, b); }
  PELMORA_AVX2 static Vector max16(Vector a, Vector b) { return _mm256_max_epi16(a, b); }
  PELMORA_AVX2 static Vector greater16(Vector a, Vector b) { return _mm256_cmpgt_epi16(a, b); }
  PELMORA_AVX2 static Vector equal8(Vector a, Vector b) { return _mm256_cmpeq_epi8(a, b); }
  PELMORA_AVX2 static Vector halve16(Vector a) { return _mm256_srai_epi16(a, 1); }
  PELMORA_AVX2 static Vector both(Vector a, Vector b) { return _mm256_and_si256(a, b); }
  PELMORA_AVX2 static Vector select(Vector mask, Vector when_set, Vector otherwise) {
    return _mm256_blendv_epi8(otherwise, when_set, mask);
  }
};
#endif

// Paeth on 16-bit lanes: the pixel whose left, upper and upper-left neighbours are a, b
// and c, and filtered bytes f, with the upper halves zero. Always inline, so that it is
// built for the caller's instruction set.
template <class Ops, class Vector = typename Ops::Vector>
[[gnu::always_inline]] inline Vector paeth_lanes(Vector a, Vector b, Vector c, Vector f) {
  const Vector zero = Ops::zero();
  const Vector ones = Ops::equal8(zero, zero);
  // With p = b - c and q = a - c, the predictor is a unless |q| < |p| or |q + p| < |p|,
  // that is unless lo < q < hi, lo = min(p, -2p), hi = max(p, -2p); inside, it is b
  // where |q| <= |q + p|, which is p (2q + p) >= 0: a split point within the interval,
  // with c below it when p > 0 and above when p < 0. Both bounds and the split are
  // known before a, which then takes three steps: compares, a select and an and, a select.
  const Vector p = Ops::sub16(b, c);
  // c + lo and c + hi are b and c - 2p, the lesser first.
  const Vector c_minus_2p = Ops::sub16(c, Ops::add16(p, p));
  const Vector above_lo = Ops::greater16(a, Ops::min16(b, c_minus_2p));
  const Vector below_hi = Ops::greater16(Ops::max16(b, c_minus_2p), a);
  // Below the split: 2a < 2c - p for p > 0, 2a <= 2c - p for p < 0; a below half of that
  // rounded up. (p = 0 leaves the interval empty.)
  const Vector negative = Ops::greater16(zero, p);
  const Vector twice_split = Ops::sub16(Ops::add16(c_minus_2p, b), negative);
  const Vector split = Ops::halve16(Ops::sub16(twice_split, ones));
  const Vector f_plus_b = Ops::add8(f, b);
  const Vector f_plus_c = Ops::add8(f, c);
  const Vector below = Ops::select(negative, f_plus_b, f_plus_c);
  const Vector above = Ops::select(negative, f_plus_c, f_plus_b);
  const Vector nearer = Ops::select(Ops::greater16(split, a), below, above);
  return Ops::select(Ops::both(above_lo, below_hi), nearer, Ops::add8(f, a));
}

// Sub, average and Paeth, a pixel at a time: each pixel depends on the one to its left, so
// the lanes are the samples of one pixel, and the loop runs at the speed of that chain
// (each vector step takes two cycles on some CPUs). What the upper neighbours and the
// filtered bytes alone give is worked out beside it, leaving the chain as short as it goes.
// The first pixel takes zeros for its left and upper-left neighbours, as PNG has it.
// Pixels of 3 bytes are moved 4 bytes at a time but the last, the spare lane holding
// whatever follows, which the next pixel overwrites.
template <int Bpp, std::uint8_t Filter, class Ops>
void unfilter_pixels(const std::uint8_t* previous, const std::uint8_t* filtered, std::uint8_t* out,
                     std::size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_cmpeq_epi8(zero, zero);
  // Sub: the left pixel's bytes. Average: their complement, for the mean rounded down of
  // a and b is ~avg(~a, ~b), avg rounding up: ~x = avg(~a, ~b) - f for the pixel x.
  // Paeth: the left pixel in 16-bit lanes, where adding the filtered byte bytewise wraps
  // it as a byte and leaves the upper half zero.
  __m128i left = Filter == kAverage ? ones : zero;
  __m128i upper_left = zero;
  const auto step = [&](__m128i filtered_bytes, __m128i up_bytes) {
    if constexpr (Filter == kSub) {
      left = _mm_add_epi8(filtered_bytes, left);
      return left;
    } else if constexpr (Filter == kAverage) {
      left = _mm_sub_epi8(_mm_avg_epu8(left, _mm_xor_si128(up_bytes, ones)), filtered_bytes);
      return _mm_xor_si128(left, ones);
    } else {
      const __m128i b = widen(up_bytes);
      left = paeth_lanes<Ops>(left, b, upper_left, widen(filtered_bytes));
      upper_left = b;
      return _mm_packus_epi16(left, left);
    }
  };
  std::size_t i = 0;
  if constexpr (Bpp >= 3) {
    for (; i + 4 <= bytes; i += Bpp) {
      store_4(out + i, step(load_4(filtered + i), Filter == kSub ? zero : load_4(previous + i)));
    }
  }
  for (; i < bytes; i += Bpp) {
    store_small<Bpp>(out + i, step(load_small<Bpp>(filtered + i),
                                   Filter == kSub ? zero : load_small<Bpp>(previous + i)));
  }
}

template <int Bpp, class Ops>
void unfilter_pixels(std::uint8_t filter, const std::uint8_t* previous,
                     const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  switch (filter) {
    case kSub:
      unfilter_pixels<Bpp, kSub, Ops>(previous, filtered, out, bytes);
      break;
    case kAverage:
      unfilter_pixels<Bpp, kAverage, Ops>(previous, filtered, out, bytes);
      break;
    default:
      unfilter_pixels<Bpp, kPaeth, Ops>(previous, filtered, out, bytes);
      break;
  }
}

template <class Ops>
void unfilter_pixels(std::uint8_t filter, int bytes_per_pixel, const std::uint8_t* previous,
                     const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  switch (bytes_per_pixel) {
    case 1:
      unfilter_pixels<1, Ops>(filter, previous, filtered, out, bytes);
      break;
    case 2:
      unfilter_pixels<2, Ops>(filter, previous, filtered, out, bytes);
      break;
    case 3:
      unfilter_pixels<3, Ops>(filter, previous, filtered, out, bytes);
      break;
    default:
      unfilter_pixels<4, Ops>(filter, previous, filtered, out, bytes);
      break;
  }
}

// How far the lower of two rows unfiltered together runs behind the upper, whose output it
// reads back: far enough that the stores it reads have left the core.
constexpr std::size_t kLagPixels = 8;

// Paeth on two rows at once, the lower (`filtered_below`, into `out_below`) kLagPixels behind
// the upper: their chains share the vector steps, the upper row's pixel in lanes 0-3 and
// the lower's in lanes 4-7, which takes nearly half the time of one row after the other.
// Rows of more than kLagPixels pixels of 1 to 4 bytes; pixels are moved 4 bytes at a time
// but the last few, like 3-byte ones in one row.
template <int Bpp, class Ops>
void paeth_two_rows(const std::uint8_t* previous, const std::uint8_t* filtered, std::uint8_t* out,
                    const std::uint8_t* filtered_below, std::uint8_t* out_below,
                    std::size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  const auto load = [bytes](const std::uint8_t* row, std::size_t i) {
    return i + 4 <= bytes ? load_4(row + i) : load_small<Bpp>(row + i);
  };
  const auto store = [bytes](std::uint8_t* row, std::size_t i, __m128i pixel) {
    if (i + 4 <= bytes) {
      store_4(row + i, pixel);
    } else {
      store_small<Bpp>(row + i, pixel);
    }
  };
  __m128i left = zero;
  __m128i upper_left = zero;
  const auto step = [&](__m128i up_bytes, __m128i filtered_bytes) {
    const __m128i b = widen(up_bytes);
    left = paeth_lanes<Ops>(left, b, upper_left, widen(filtered_bytes));
    upper_left = b;
    return _mm_packus_epi16(left, left);
  };
  const std::size_t lag = kLagPixels * Bpp;
  std::size_t i = 0;
  // Until the lower row starts, its lanes take zeros, which keeps them zero: what its first
  // pixel takes for its left and upper-left neighbours.
  for (; i < lag; i += Bpp) store(out, i, step(load(previous, i), load(filtered, i)));
  for (; i < bytes; i += Bpp) {
    const std::size_t j = i - lag;
    const __m128i pixels = step(_mm_unpacklo_epi32(load(previous, i), load(out, j)),
                                _mm_unpacklo_epi32(load(filtered, i), load(filtered_below, j)));
    store(out, i, pixels);
    store(out_below, j, _mm_srli_si128(pixels, 4));
  }
  for (std::size_t j = bytes - lag; j < bytes; j += Bpp) {
    const __m128i pixels = step(_mm_unpacklo_epi32(zero, load(out, j)),
                                _mm_unpacklo_epi32(zero, load(filtered_below, j)));
    store(out_below, j, _mm_srli_si128(pixels, 4));
  }
}

template <class Ops>
void paeth_two_rows(int bytes_per_pixel, const std::uint8_t* previous, const std::uint8_t* filtered,
                    std::uint8_t* out, const std::uint8_t* filtered_below, std::uint8_t* out_below,
                    std::size_t bytes) {
  switch (bytes_per_pixel) {
    case 1:
      paeth_two_rows<1, Ops>(previous, filtered, out, filtered_below, out_below, bytes);
      break;
    case 2:
      paeth_two_rows<2, Ops>(previous, filtered, out, filtered_below, out_below, bytes);
      break;
    case 3:
      paeth_two_rows<3, Ops>(previous, filtered, out, filtered_below, out_below, bytes);
      break;
    default:
      paeth_two_rows<4, Ops>(previous, filtered, out, filtered_below, out_below, bytes);
      break;
  }
}

#if PELMORA_FOUR_ROW_PAETH
// The rows of the four-row Paeth: `filtered[r]` row r's bytes after its filter byte,
// `out[r]` where it goes, each row unfiltered from the one before (`previous` above the
// first).
struct FourRows {
  const std::uint8_t* previous;
  const std::uint8_t* filtered[4];
  std::uint8_t* out[4];
  std::size_t bytes;
};

// Steps `from` .. `to` (in bytes of the first row) of the four-row Paeth, rows First to
// Last taking part; the others take zeros, which keep a row that has not started at zero,
// what its first pixel takes for its left and upper-left neighbours. Whole where no row
// is at its last pixels, which cannot be moved 4 bytes at a time. The rows by value, so
// that the compiler keeps them in registers whatever the stores may reach.
template <int Bpp, int First, int Last, bool Whole = false>
PELMORA_AVX2 inline void paeth_four_steps(const FourRows rows, std::size_t from, std::size_t to,
                                          __m256i& left, __m256i& upper_left) {
  constexpr std::size_t lag = kLagPixels * Bpp;
  const std::size_t bytes = rows.bytes;
  const auto load = [bytes]<int Row>(const std::uint8_t* row, std::size_t i) {
    if constexpr (Row < First || Row > Last) {
      return _mm_setzero_si128();
    } else {
      const std::size_t j = i - Row * lag;
      return Whole || j + 4 <= bytes ? load_4(row + j) : load_small<Bpp>(row + j);
    }
  };
  const auto store = [bytes]<int Row>(std::uint8_t* row, std::size_t i, __m128i pixel) {
    if constexpr (Row >= First && Row <= Last) {
      const std::size_t j = i - Row * lag;
      if (Whole || j + 4 <= bytes) {
        store_4(row + j, pixel);
      } else {
        store_small<Bpp>(row + j, pixel);
      }
    }
  };
  for (std::size_t i = from; i < to; i += Bpp) {
    // Row r's pixel in bytes 4r .. 4r+3, widened to 16-bit lanes.
    const __m128i up =
        _mm_unpacklo_epi64(_mm_unpacklo_epi32(load.template operator()<0>(rows.previous, i),
                                              load.template operator()<1>(rows.out[0], i)),
                           _mm_unpacklo_epi32(load.template operator()<2>(rows.out[1], i),
                                              load.template operator()<3>(rows.out[2], i)));
    const __m128i filtered =
        _mm_unpacklo_epi64(_mm_unpacklo_epi32(load.template operator()<0>(rows.filtered[0], i),
                                              load.template operator()<1>(rows.filtered[1], i)),
                           _mm_unpacklo_epi32(load.template operator()<2>(rows.filtered[2], i),
                                              load.template operator()<3>(rows.filtered[3], i)));
    const __m256i b = _mm256_cvtepu8_epi16(up);
    left = paeth_lanes<Avx2>(left, b, upper_left, _mm256_cvtepu8_epi16(filtered));
    upper_left = b;
    // Rows 0 and 1 in the low four bytes of each half of the packed lanes, 2 and 3 in the
    // high.
    const __m256i packed = _mm256_packus_epi16(left, left);
    const __m128i low = _mm256_castsi256_si128(packed);
    const __m128i high = _mm256_extracti128_si256(packed, 1);
    store.template operator()<0>(rows.out[0], i, low);
    store.template operator()<1>(rows.out[1], i, _mm_srli_si128(low, 4));
    store.template operator()<2>(rows.out[2], i, high);
    store.template operator()<3>(rows.out[3], i, _mm_srli_si128(high, 4));
  }
}

// Paeth on four rows at once, each kLagPixels behind the one above, whose output it reads
// back: row r's pixel in lanes 4r .. 4r+3 of 256-bit vectors, so that each step of the
// chain serves four rows for about the work two take on 128 bits. Rows of more than
// 3 kLagPixels pixels.
template <int Bpp>
PELMORA_AVX2 void paeth_four_rows(const FourRows& rows) {
  constexpr std::size_t lag = kLagPixels * Bpp;
  const std::size_t bytes = rows.bytes;
  __m256i left = _mm256_setzero_si256();
  __m256i upper_left = _mm256_setzero_si256();
  paeth_four_steps<Bpp, 0, 0>(rows, 0, lag, left, upper_left);
  paeth_four_steps<Bpp, 0, 1>(rows, lag, 2 * lag, left, upper_left);
  paeth_four_steps<Bpp, 0, 2>(rows, 2 * lag, 3 * lag, left, upper_left);
  // The first row's last pixels, which cannot be moved 4 bytes at a time, apart.
  constexpr std::size_t pixel = Bpp;
  constexpr std::size_t tail = (4 - pixel + pixel - 1) / pixel * pixel;
  const std::size_t whole_end = std::max(3 * lag, bytes - tail);
  paeth_four_steps<Bpp, 0, 3, true>(rows, 3 * lag, whole_end, left, upper_left);
  paeth_four_steps<Bpp, 0, 3>(rows, whole_end, bytes, left, upper_left);
  paeth_four_steps<Bpp, 1, 3>(rows, bytes, bytes + lag, left, upper_left);
  paeth_four_steps<Bpp, 2, 3>(rows, bytes + lag, bytes + 2 * lag, left, upper_left);
  paeth_four_steps<Bpp, 3, 3>(rows, bytes + 2 * lag, bytes + 3 * lag, left, upper_left);
}

__attribute__((target("avx2"), flatten)) void paeth_four_rows_avx2(int bytes_per_pixel,
                                                                   const FourRows& rows) {
  switch (bytes_per_pixel) {
    case 1:
      paeth_four_rows<1>(rows);
      break;
    case 2:
      paeth_four_rows<2>(rows);
      break;
    case 3:
      paeth_four_rows<3>(rows);
      break;
    default:
      paeth_four_rows<4>(rows);
      break;
  }
}
#endif

// Flattened, for the loops to be built for the instruction set, with its operations inline.
__attribute__((target("avx"), flatten)) void unfilter_pixels_avx(
    std::uint8_t filter, int bytes_per_pixel, const std::uint8_t* previous,
    const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  unfilter_pixels<Avx>(filter, bytes_per_pixel, previous, filtered, out, bytes);
}

__attribute__((target("avx"), flatten)) void paeth_two_rows_avx(
    int bytes_per_pixel, const std::uint8_t* previous, const std::uint8_t* filtered,
    std::uint8_t* out, const std::uint8_t* filtered_below, std::uint8_t* out_below,
    std::size_t bytes) {
  paeth_two_rows<Avx>(bytes_per_pixel, previous, filtered, out, filtered_below, out_below, bytes);
}

// The AVX2 path takes the AVX loops where it has none of its own.
bool takes_avx(system::VectorPath path) {
  return path == system::VectorPath::avx || path == system::VectorPath::avx2;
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

bool unfilter_row(system::VectorPath path, std::uint8_t filter, int bytes_per_pixel,
                  const std::uint8_t* previous, const std::uint8_t* filtered, std::uint8_t* out,
                  std::size_t bytes) {
  if (filter < kSub || filter > kPaeth) {
    return unfilter_row_portable(filter, bytes_per_pixel, previous, filtered, out, bytes);
  }
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::sse2 || takes_avx(path)) {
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
    // Small pixels take the plain loops for sub and average, as short as the vector's.
    const bool vectors = bytes_per_pixel >= 3 || filter == kPaeth;
    if (vectors && bytes_per_pixel >= 1 && bytes_per_pixel <= 4 &&
        bytes % static_cast<std::size_t>(bytes_per_pixel) == 0) {
      if (takes_avx(path) && filter != kSub) {
        unfilter_pixels_avx(filter, bytes_per_pixel, previous, filtered, out, bytes);
        return true;
      }
      unfilter_pixels<Sse2>(filter, bytes_per_pixel, previous, filtered, out, bytes);
      return true;
    }
  }
#endif
#if PELMORA_ARM_PATHS
  if (path == system::VectorPath::neon &&
      neon::unfilter_row(filter, bytes_per_pixel, previous, filtered, out, bytes)) {
    return true;
  }
#endif
  if (filter != kUp) {
    if (bytes_per_pixel == 1) {
      unfilter_small_pixels<1>(filter, previous, filtered, out, bytes);
      return true;
    }
    if (bytes_per_pixel == 2) {
      unfilter_small_pixels<2>(filter, previous, filtered, out, bytes);
      return true;
    }
  }
  return unfilter_row_portable(filter, bytes_per_pixel, previous, filtered, out, bytes);
}

bool unfilter_row(std::uint8_t filter, int bytes_per_pixel, const std::uint8_t* previous,
                  const std::uint8_t* filtered, std::uint8_t* out, std::size_t bytes) {
  return unfilter_row(system::best_path(kUnfilterPaths), filter, bytes_per_pixel, previous,
                      filtered, out, bytes);
}

bool unfilter_two_rows(system::VectorPath path, std::uint8_t filter, std::uint8_t filter_below,
                       int bytes_per_pixel, const std::uint8_t* previous,
                       const std::uint8_t* filtered, std::uint8_t* out,
                       const std::uint8_t* filtered_below, std::uint8_t* out_below,
                       std::size_t bytes) {
#if PELMORA_X86_PATHS
  const auto bpp = static_cast<std::size_t>(bytes_per_pixel);
  if ((path == system::VectorPath::sse2 || takes_avx(path)) && filter == kPaeth &&
      filter_below == kPaeth && bpp >= 1 && bpp <= 4 && bytes % bpp == 0 &&
      bytes > kLagPixels * bpp) {
    if (takes_avx(path)) {
      paeth_two_rows_avx(bytes_per_pixel, previous, filtered, out, filtered_below, out_below,
                         bytes);
      return true;
    }
    paeth_two_rows<Sse2>(bytes_per_pixel, previous, filtered, out, filtered_below, out_below,
                         bytes);
    return true;
  }
#endif
  return unfilter_row(path, filter, bytes_per_pixel, previous, filtered, out, bytes) &&
         unfilter_row(path, filter_below, bytes_per_pixel, out, filtered_below, out_below, bytes);
}

bool unfilter_four_rows(system::VectorPath path, int bytes_per_pixel, const std::uint8_t* previous,
                        const std::uint8_t* filtered, std::uint8_t* const out[4],
                        std::size_t bytes) {
  const std::uint8_t* row[4];
  for (std::size_t r = 0; r < 4; ++r) row[r] = filtered + r * (bytes + 1);
#if PELMORA_X86_PATHS
#if PELMORA_FOUR_ROW_PAETH
  const auto bpp = static_cast<std::size_t>(bytes_per_pixel);
  if (path == system::VectorPath::avx2 && row[0][0] == kPaeth && row[1][0] == kPaeth &&
      row[2][0] == kPaeth && row[3][0] == kPaeth && bpp >= 1 && bpp <= 4 && bytes % bpp == 0 &&
      bytes > 3 * kLagPixels * bpp) {
    paeth_four_rows_avx2(bytes_per_pixel, FourRows{previous,
                                                   {row[0] + 1, row[1] + 1, row[2] + 1, row[3] + 1},
                                                   {out[0], out[1], out[2], out[3]},
                                                   bytes});
    return true;
  }
#endif
#endif
  return unfilter_two_rows(path, row[0][0], row[1][0], bytes_per_pixel, previous, row[0] + 1,
                           out[0], row[1] + 1, out[1], bytes) &&
         unfilter_two_rows(path, row[2][0], row[3][0], bytes_per_pixel, out[1], row[2] + 1, out[2],
                           row[3] + 1, out[3], bytes);
}

PngRowUnfilter::PngRowUnfilter(std::size_t row_bytes, int bytes_per_pixel)
    : row_bytes_(row_bytes),
      bytes_per_pixel_(bytes_per_pixel),
      path_(system::best_path(kUnfilterPaths)),
      rows_((1 + kOwnRows) * row_bytes) {
  previous_ = rows_.data();
}

std::uint8_t* PngRowUnfilter::own_row() {
  std::uint8_t* const row = rows_.data() + (1 + next_own_row_) * row_bytes_;
  next_own_row_ = (next_own_row_ + 1) % kOwnRows;
  return row;
}

const std::uint8_t* PngRowUnfilter::next(const std::uint8_t* filtered, std::uint8_t* out) {
  if (out == nullptr) out = own_row();
  if (!unfilter_row(path_, filtered[0], bytes_per_pixel_, previous_, filtered + 1, out,
                    row_bytes_)) {
    return nullptr;
  }
  previous_ = out;
  return out;
}

std::pair<const std::uint8_t*, const std::uint8_t*> PngRowUnfilter::next_two(
    const std::uint8_t* filtered, std::uint8_t* out, std::uint8_t* out_below) {
  // The own rows go round in fives, the last one written (the row above) not among the
  // next four.
  if (out == nullptr) out = own_row();
  if (out_below == nullptr) out_below = own_row();
  const std::uint8_t* const filtered_below = filtered + 1 + row_bytes_;
  if (!unfilter_two_rows(path_, filtered[0], filtered_below[0], bytes_per_pixel_, previous_,
                         filtered + 1, out, filtered_below + 1, out_below, row_bytes_)) {
    return {nullptr, nullptr};
  }
  previous_ = out_below;
  return {out, out_below};
}

std::array<const std::uint8_t*, 4> PngRowUnfilter::next_four(const std::uint8_t* filtered,
                                                             std::array<std::uint8_t*, 4> out) {
  for (std::uint8_t*& row : out) {
    if (row == nullptr) row = own_row();
  }
  if (!unfilter_four_rows(path_, bytes_per_pixel_, previous_, filtered, out.data(), row_bytes_)) {
    return {};
  }
  previous_ = out[3];
  return {out[0], out[1], out[2], out[3]};
}

}  // namespace platform::image
