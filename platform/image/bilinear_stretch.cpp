/*
 * Stretches an 8-bit grey image to a given size by bilinear interpolation, one output row at a
 * time. The constructor works out, for each output column, the two source samples it mixes and
 * their weights, and rearranges these for vector code when the AVX2 path is chosen. A request for
 * a row finds the two source rows it lies between, stretches each across into 16-bit values, keeps
 * those two for later calls and blends them down to bytes. When the size is unchanged, all this is
 * skipped and source rows are passed on as they are.
 */
#include "platform/image/bilinear_stretch.h"

#include <algorithm>

#if PELMORA_X86_PATHS
#include <immintrin.h>
#endif

namespace platform::image {
namespace {

// A byte times this is at most 255 * 256 = 65280, so a sample stretched across still fits 16 bits.
// The second weighting, down the rows, brings the scale to 256 * 256 = 65536.
constexpr std::int64_t kOne = 256;  // weight of a whole sample

// Floor division, for positions left of the first centre.
std::int64_t floor_divide(std::int64_t numerator, std::int64_t denominator) {
  const std::int64_t quotient = numerator / denominator;
  // C++ division truncates towards zero: -508 / 8 gives -63 with remainder -4, which becomes -64
  // here. The denominator must be positive.
  return (numerator % denominator != 0 && numerator < 0) ? quotient - 1 : quotient;
}

// out[x] = near[x] * (1 - w) + far[x] * w for two stretched rows in 1/256 units and w in
// 1/256, rounded. 16 x 16 -> 32-bit products in a flat loop make plain vector code, built
// into functions of their own (inlined into the caller, the weights' 16-bit type gets
// lost, and with it the fast products). With AVX2 the loop takes half the time.
[[gnu::always_inline]] inline void blend(const std::uint16_t* near, const std::uint16_t* far,
                                         std::uint16_t near_weight, std::uint16_t far_weight,
                                         std::uint8_t* out, std::size_t width) {
  const std::uint32_t wide_near_weight = near_weight;
  const std::uint32_t wide_far_weight = far_weight;
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint32_t sum = wide_near_weight * near[x] + wide_far_weight * far[x];
    // With weights that add up to 256, the sum is at most 65280 * 256, so the added half neither
    // overflows 32 bits nor carries white past 255.
    out[x] = static_cast<std::uint8_t>((sum + 32768) >> 16);  // 1/65536 units to whole
  }
}

[[gnu::noinline]] void blend_rows(const std::uint16_t* near, const std::uint16_t* far,
                                  std::uint16_t near_weight, std::uint16_t far_weight,
                                  std::uint8_t* out, std::size_t width) {
  blend(near, far, near_weight, far_weight, out, width);
}

#if PELMORA_X86_PATHS
// The same loop, inlined here so that it is compiled for AVX2; it may run only where the processor
// has that.
[[gnu::noinline]] __attribute__((target("avx2"))) void blend_rows_avx2(
    const std::uint16_t* near, const std::uint16_t* far, std::uint16_t near_weight,
    std::uint16_t far_weight, std::uint8_t* out, std::size_t width) {
  blend(near, far, near_weight, far_weight, out, width);
}
#endif

void blend_rows([[maybe_unused]] system::VectorPath path, const std::uint16_t* near,
                const std::uint16_t* far, std::uint16_t near_weight, std::uint16_t far_weight,
                std::uint8_t* out, std::size_t width) {
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::avx2) {
    return blend_rows_avx2(near, far, near_weight, far_weight, out, width);
  }
#endif
  blend_rows(near, far, near_weight, far_weight, out, width);
}

}  // namespace

BilinearStretch::Tap BilinearStretch::tap(std::int64_t index, std::int64_t output_size,
                                          int source_size) {
  // Output centre index + 1/2 maps to source position (index + 1/2) * source / output - 1/2,
  // that is ((2 index + 1) source - output) / (2 output); here in 1/256 units, rounded.
  const std::int64_t numerator = ((2 * index + 1) * source_size - output_size) * kOne;
  // Adding half the divisor before flooring rounds to nearest. Stretching 2 samples to 4, index 1
  // gives (3 * 2 - 4) * 256 = 512, then (512 + 4) / 8 = 64: a quarter of the way from sample 0 to
  // sample 1.
  std::int64_t position = floor_divide(numerator + output_size, 2 * output_size);
  if (position < 0) position = 0;
  const std::int64_t last = source_size - 1;
  Tap tap;
  // From the last centre on there is no sample to the right, so both sides name the last one and
  // the split of weight no longer matters. A source of size 1 always ends here.
  if (position >= last * kOne) {
    tap.near = tap.far = static_cast<std::uint32_t>(last);
    return tap;
  }
  tap.near = static_cast<std::uint32_t>(position / kOne);
  tap.far = tap.near + 1;
  tap.far_weight = static_cast<std::uint32_t>(position % kOne);
  return tap;
}

BilinearStretch::BilinearStretch(const GreyImage& source, std::int64_t width, std::int64_t height)
    : source_(source),
      height_(height),
      same_size_(width == source.width && height == source.height),
      blend_path_(system::best_path(kBlendPaths)) {
  // Columns and cached rows stay empty in this case, so the row methods must check for it before
  // they stretch anything.
  if (same_size_) return;
  columns_.reserve(static_cast<std::size_t>(width));
  for (std::int64_t x = 0; x < width; ++x) columns_.push_back(tap(x, width, source.width));
  for (auto& row : cached_rows_) row.resize(columns_.size());
  if (blend_path_ == system::VectorPath::avx2) plan_across();
}

// Lays out the column taps for the vector loop, in groups of 8 columns that each read one 16-byte
// window of the source row. Needs the columns filled in first.
void BilinearStretch::plan_across() {
  constexpr std::size_t kGroup = 8;
  const auto source_width = static_cast<std::uint32_t>(source_.width);
  // A 16-byte load would run past the end of so narrow a row.
  if (source_width < 16) return;
  // Rounded down to an even number of groups, as the vector loop takes two at a time: 100 columns
  // make 12 groups, and the plain loop does the last 4.
  const std::size_t groups = columns_.size() / (2 * kGroup) * 2;
  across_.base.resize(groups);
  across_.pairs.resize(groups * 16);
  across_.weights.resize(groups * 16);
  for (std::size_t g = 0; g < groups; ++g) {
    // Near the right edge the window is moved left so that it ends with the row.
    const std::uint32_t base = std::min(columns_[g * kGroup].near, source_width - 16);
    across_.base[g] = base;
    for (std::size_t k = 0; k < kGroup; ++k) {
      const Tap& column = columns_[g * kGroup + k];
      // Where the mask is narrowed, 8 columns may reach past 16 bytes: none vectorised.
      if (column.near < base || column.far - base >= 16) {
        across_.vector_columns = 0;
        return;
      }
      across_.pairs[g * 16 + 2 * k] = static_cast<std::uint8_t>(column.near - base);
      across_.pairs[g * 16 + 2 * k + 1] = static_cast<std::uint8_t>(column.far - base);
      across_.weights[g * 16 + 2 * k] = static_cast<std::int16_t>(kOne - column.far_weight);
      across_.weights[g * 16 + 2 * k + 1] = static_cast<std::int16_t>(column.far_weight);
    }
  }
  across_.vector_columns = groups * kGroup;
}

#if PELMORA_X86_PATHS
namespace {

// 8 columns: their bytes gathered as pairs by a shuffle, widened, and multiplied and added
// in pairs, the same products and sum as the plain loop.
__attribute__((target("avx2"))) inline __m256i eight_columns(const std::uint8_t* samples,
                                                             std::uint32_t base,
                                                             const std::uint8_t* pairs,
                                                             const std::int16_t* weights) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + base));
  const __m128i gathered =
      _mm_shuffle_epi8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs)));
  return _mm256_madd_epi16(_mm256_cvtepu8_epi16(gathered),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights)));
}

// Writes 16 columns a turn, so the column count must be a multiple of 16.
__attribute__((target("avx2"))) void stretch_across_avx2(const std::uint8_t* samples,
                                                         const std::uint32_t* base,
                                                         const std::uint8_t* pairs,
                                                         const std::int16_t* weights,
                                                         std::size_t columns, std::uint16_t* out) {
  for (std::size_t x = 0; x < columns; x += 16) {
    const std::size_t g = x / 8;
    const __m256i low = eight_columns(samples, base[g], pairs + g * 16, weights + g * 16);
    const __m256i high =
        eight_columns(samples, base[g + 1], pairs + (g + 1) * 16, weights + (g + 1) * 16);
    // packus takes the 128-bit halves in turn; the permute puts the columns back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
  }
}

}  // namespace
#endif

void BilinearStretch::stretch_across(const std::uint8_t* samples, std::uint16_t* out) const {
  std::size_t x = 0;
#if PELMORA_X86_PATHS
  if (across_.vector_columns > 0) {
    stretch_across_avx2(samples, across_.base.data(), across_.pairs.data(), across_.weights.data(),
                        across_.vector_columns, out);
    x = across_.vector_columns;
  }
#endif
  // Finishes the columns left over from the vector loop, or does all of them when there was none.
  for (; x < columns_.size(); ++x) {
    const Tap& column = columns_[x];
    const std::uint32_t near_weight = static_cast<std::uint32_t>(kOne) - column.far_weight;
    out[x] = static_cast<std::uint16_t>(samples[column.near] * near_weight +
                                        samples[column.far] * column.far_weight);
  }
}

// The row returned stays valid until its slot is reused: a call for another row leaves it alone, a
// further one may overwrite it.
const std::vector<std::uint16_t>& BilinearStretch::stretched_row(std::uint32_t source_row) {
  for (int slot = 0; slot < 2; ++slot) {
    if (cached_row_index_[slot] == source_row) {
      last_cache_slot_ = slot;
      return cached_rows_[slot];
    }
  }
  // Replace the row not used last: going down, that is the one above.
  const int slot = 1 - last_cache_slot_;
  last_cache_slot_ = slot;
  cached_row_index_[slot] = source_row;
  const std::uint8_t* samples =
      source_.pixels.data() + static_cast<std::size_t>(source_row) * source_.width;
  std::vector<std::uint16_t>& out = cached_rows_[slot];
  stretch_across(samples, out.data());
  return out;
}

// The result points into the source when the size is unchanged, leaving the scratch row untouched;
// otherwise it is the scratch row, which must hold a full output row.
const std::uint8_t* BilinearStretch::row_or_source(std::int64_t y, std::uint8_t* scratch) {
  if (same_size_) return source_.pixels.data() + static_cast<std::size_t>(y) * source_.width;
  row(y, scratch);
  return scratch;
}

void BilinearStretch::row(std::int64_t y, std::uint8_t* out) {
  // This does not recurse, since at equal size the call returns the source row without coming back
  // here.
  if (same_size_) {
    const std::uint8_t* source_row = row_or_source(y, out);
    std::copy_n(source_row, source_.width, out);
    return;
  }
  const Tap rows = tap(y, height_, source_.height);
  const std::uint16_t* near = stretched_row(rows.near).data();
  // Fetching the far row cannot evict the near one, which was used last. Going down from rows 0
  // and 1 to rows 1 and 2, row 1 is found in the cache and row 2 replaces row 0.
  const std::uint16_t* far = stretched_row(rows.far).data();
  blend_rows(blend_path_, near, far, static_cast<std::uint16_t>(kOne - rows.far_weight),
             static_cast<std::uint16_t>(rows.far_weight), out, columns_.size());
}

}  // namespace platform::image
