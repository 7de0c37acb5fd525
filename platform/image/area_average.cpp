#include "platform/image/area_average.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace platform::image {
namespace {

// Sums each target column of one row over its taps: `taps` source pixels from its start
// (the end ones weighted by their share, the whole ones between by the target width, any
// left over by 0). A fixed count keeps the loop free of branches that depend on where the
// column falls.
template <int kTaps, int kStride, int kColours, typename Sample>
void reduce_row(const std::uint32_t* starts, const std::uint32_t* weights, int runtime_taps,
                int target_width, const Sample* row, std::uint64_t* sums) {
  const int taps = kTaps > 0 ? kTaps : runtime_taps;
  for (int column = 0; column < target_width; ++column, sums += kColours, weights += taps) {
    const Sample* pixel = row + std::size_t{starts[column]} * kStride;
    std::uint64_t sum[kColours] = {};
    for (int k = 0; k < taps; ++k, pixel += kStride) {
      const std::uint64_t weight = weights[k];
      for (int c = 0; c < kColours; ++c) sum[c] += weight * pixel[c];
    }
    for (int c = 0; c < kColours; ++c) sums[c] = sum[c];
  }
}

// Up to four taps (shrinking less than three times across) are unrolled; more take the
// loop, whose count is the same for every column.
template <int kStride, int kColours, typename Sample>
void reduce_row_of_taps(const std::uint32_t* starts, const std::uint32_t* weights, int taps,
                        int target_width, const Sample* row, std::uint64_t* sums) {
  switch (taps) {
    case 1:
      return reduce_row<1, kStride, kColours>(starts, weights, taps, target_width, row, sums);
    case 2:
      return reduce_row<2, kStride, kColours>(starts, weights, taps, target_width, row, sums);
    case 3:
      return reduce_row<3, kStride, kColours>(starts, weights, taps, target_width, row, sums);
    case 4:
      return reduce_row<4, kStride, kColours>(starts, weights, taps, target_width, row, sums);
    default:
      return reduce_row<0, kStride, kColours>(starts, weights, taps, target_width, row, sums);
  }
}

template <typename Sample>
void reduce_row_of_layout(int samples_per_pixel, const std::uint32_t* starts,
                          const std::uint32_t* weights, int taps, int target_width,
                          const Sample* row, std::uint64_t* sums) {
  switch (samples_per_pixel) {
    case 1:
      return reduce_row_of_taps<1, 1>(starts, weights, taps, target_width, row, sums);
    case 2:
      return reduce_row_of_taps<2, 1>(starts, weights, taps, target_width, row, sums);
    case 3:
      return reduce_row_of_taps<3, 3>(starts, weights, taps, target_width, row, sums);
    default:
      return reduce_row_of_taps<4, 3>(starts, weights, taps, target_width, row, sums);
  }
}

// A weight or a column sum as the type summed in: 64-bit integers, or doubles where every
// product and sum is a whole number below 2^53 and so exact, and the values fit the signed
// 32-bit conversion that vectorises.
template <typename Sum>
Sum widen(std::uint32_t value) {
  if constexpr (std::is_same_v<Sum, double>) {
    return static_cast<double>(static_cast<std::int32_t>(value));
  } else {
    return value;
  }
}

// Sums each target sample of a run of target columns whose taps all start the same number
// of columns on: there the taps of neighbouring columns lie side by side, so each tap is
// one contiguous stream of samples and of weights (given per sample), and the products
// vectorise. Every sample of a pixel is summed alike, alpha included.
template <int kTaps, typename Sum>
void reduce_run(const std::uint32_t* const* tap_sums, const std::uint32_t* const* tap_weights,
                std::size_t begin, std::size_t end, Sum* __restrict sums) {
  const std::uint32_t* __restrict sums0 = tap_sums[0];
  const std::uint32_t* __restrict weights0 = tap_weights[0];
  const std::uint32_t* __restrict sums1 = tap_sums[kTaps > 1 ? 1 : 0];
  const std::uint32_t* __restrict weights1 = tap_weights[kTaps > 1 ? 1 : 0];
  const std::uint32_t* __restrict sums2 = tap_sums[kTaps > 2 ? 2 : 0];
  const std::uint32_t* __restrict weights2 = tap_weights[kTaps > 2 ? 2 : 0];
  for (std::size_t i = begin; i < end; ++i) {
    Sum sum = widen<Sum>(weights0[i]) * widen<Sum>(sums0[i]);
    if constexpr (kTaps > 1) sum += widen<Sum>(weights1[i]) * widen<Sum>(sums1[i]);
    if constexpr (kTaps > 2) sum += widen<Sum>(weights2[i]) * widen<Sum>(sums2[i]);
    sums[i] = sum;
  }
}

// weighted[i] = weight * samples[i], plus what it held unless kStore, over a whole row,
// channels alike: a flat loop of 16 x 16 -> 32-bit products, which the compiler turns
// into plain vector code. Not inlined: there the weight's 16-bit type gets lost, and with
// it the fast products.
template <bool kStore, typename Sample>
[[gnu::noinline]] void add_weighted(const Sample* samples, std::size_t count, std::uint16_t weight,
                                    std::uint32_t* weighted) {
  const std::uint32_t wide_weight = weight;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t product =
        wide_weight * static_cast<std::uint32_t>(static_cast<std::uint16_t>(samples[i]));
    weighted[i] = kStore ? product : weighted[i] + product;
  }
}

template <typename Sample>
void add_weighted(bool store, const Sample* samples, std::size_t count, std::uint16_t weight,
                  std::uint32_t* weighted) {
  if (store) return add_weighted<true>(samples, count, weight, weighted);
  add_weighted<false>(samples, count, weight, weighted);
}

// sums[i] = samples[i], plus what it held unless kStore: bytes into 16-bit sums, eight or
// more a vector.
template <bool kStore>
[[gnu::noinline]] void add_samples(const std::uint8_t* samples, std::size_t count,
                                   std::uint16_t* sums) {
  for (std::size_t i = 0; i < count; ++i) {
    sums[i] = static_cast<std::uint16_t>(kStore ? samples[i] : sums[i] + samples[i]);
  }
}

// A byte as it is; a 16-bit sample to the nearest byte, halves up: what the average of a
// single sample comes to.
std::uint8_t to_byte(std::uint8_t sample) { return sample; }
std::uint8_t to_byte(std::uint16_t sample) {
  return static_cast<std::uint8_t>((std::uint32_t{sample} + 128) / 257);
}

template <typename Sample, int kStride, int kColours>
void copy_pixels(const Sample* row, std::size_t width, std::uint8_t* out) {
  if constexpr (sizeof(Sample) == 1 && kStride == 3) {
    if (row != out) std::memcpy(out, row, width * 3);
  } else {
    for (std::size_t x = 0; x < width; ++x, row += kStride, out += 3) {
      for (int c = 0; c < 3; ++c) out[c] = to_byte(row[kColours == 3 ? c : 0]);
    }
  }
}

template <typename Sample>
void copy_pixels_of_layout(int samples_per_pixel, const Sample* row, std::size_t width,
                           std::uint8_t* out) {
  switch (samples_per_pixel) {
    case 1:
      return copy_pixels<Sample, 1, 1>(row, width, out);
    case 2:
      return copy_pixels<Sample, 2, 1>(row, width, out);
    case 3:
      return copy_pixels<Sample, 3, 3>(row, width, out);
    default:
      return copy_pixels<Sample, 4, 3>(row, width, out);
  }
}

// n / d rounded down, for d below 2^41 and n below 256 d, in doubles: two lanes a vector
// where 64-bit integers have no vector product. n and d are exact; n times d's rounded
// reciprocal is within 2^-44 of the quotient, which is a whole number or at least 1 / d
// (over 2^-41) away from one; added 2^-42, the product falls on the right side of every
// whole number, and truncates to the floor.
class ByteDivider {
 public:
  explicit ByteDivider(std::uint64_t d) : reciprocal_(1.0 / static_cast<double>(d)) {}
  std::uint8_t divide(std::uint64_t n) const {
    // n as a double without a scalar conversion: its bits below those of 2^52, less 2^52.
    return divide(std::bit_cast<double>(n | std::bit_cast<std::uint64_t>(0x1p52)) - 0x1p52);
  }
  // n given exactly as a double.
  std::uint8_t divide(double n) const {
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(n * reciprocal_ + 0x1p-42));
  }

 private:
  double reciprocal_;
};

}  // namespace

AreaAverage::AreaAverage(std::int64_t source_width, std::int64_t source_height, int target_width,
                         int target_height, RowLayout layout, bool rows_in_order)
    : source_width_(source_width),
      source_height_(source_height),
      layout_(layout),
      rows_in_order_(rows_in_order),
      same_size_(rows_in_order && source_width == target_width && source_height == target_height),
      // At most source_height / target_height whole rows fall within one target row.
      sum_whole_rows_(rows_in_order && !same_size_ && !layout.sixteen_bit &&
                      source_height / target_height <= 65535 / 255),
      colours_(layout.colour ? 3 : 1) {
  image_.width = target_width;
  image_.height = target_height;
  image_.pixels.resize(static_cast<std::size_t>(target_width) * target_height * 3);
  if (same_size_) return;

  // Source column i spans [i * target_width, (i + 1) * target_width) and target column d
  // spans [d * source_width, (d + 1) * source_width): integer units, exact overlaps. Every
  // column gets as many taps as the widest; the last ones start early enough to stay
  // within the row, their first taps weighing 0.
  const auto first_column = [&](std::int64_t d) { return d * source_width / target_width; };
  const auto last_column = [&](std::int64_t d) {
    return ((d + 1) * source_width - 1) / target_width;
  };
  for (std::int64_t d = 0; d < target_width; ++d) {
    taps_ = std::max(taps_, static_cast<int>(last_column(d) - first_column(d) + 1));
  }
  tap_starts_.resize(static_cast<std::size_t>(target_width));
  tap_weights_.resize(static_cast<std::size_t>(target_width) * static_cast<std::size_t>(taps_));
  for (std::int64_t d = 0; d < target_width; ++d) {
    const std::int64_t first = first_column(d);
    const std::int64_t last = last_column(d);
    const std::int64_t start = std::min(first, source_width - taps_);
    tap_starts_[static_cast<std::size_t>(d)] = static_cast<std::uint32_t>(start);
    std::uint32_t* weights = tap_weights_.data() + static_cast<std::size_t>(d * taps_);
    for (std::int64_t i = first; i <= last; ++i) {
      const std::int64_t overlap = std::min((i + 1) * target_width, (d + 1) * source_width) -
                                   std::max(i * target_width, d * source_width);
      weights[i - start] = static_cast<std::uint32_t>(overlap);
    }
  }
  const std::size_t target_row_size = static_cast<std::size_t>(target_width) * colours_;
  row_sums_.resize(target_row_size);
  if (rows_in_order) {
    build_runs();
    const std::size_t source_row_size =
        static_cast<std::size_t>(source_width) * layout.samples_per_pixel;
    column_sums_.resize(2 * source_row_size);
    if (sum_whole_rows_) whole_row_sums_.resize(source_row_size);
  } else {
    target_sums_.resize(target_row_size * static_cast<std::size_t>(target_height));
  }
}

std::uint8_t* AreaAverage::row_in_place(std::int64_t y) {
  if (!same_size_ || layout_.sixteen_bit || layout_.samples_per_pixel != 3) return nullptr;
  return image_.pixels.data() + static_cast<std::size_t>(y) * image_.width * 3;
}

void AreaAverage::add_row(std::int64_t y, const void* samples) {
  if (same_size_) return copy_row(y, samples);
  // Source row y spans [y * target_height, (y + 1) * target_height) against target rows of
  // source_height units each; it is never taller than one, so it touches at most two.
  const std::int64_t target_height = image_.height;
  const std::int64_t start = y * target_height;
  const std::int64_t end = start + target_height;
  const int top = static_cast<int>(start / source_height_);
  const int bottom = static_cast<int>((end - 1) / source_height_);
  const auto top_weight = static_cast<std::uint32_t>(
      top == bottom ? target_height : (top + 1) * source_height_ - start);
  const auto bottom_weight =
      static_cast<std::uint32_t>(top == bottom ? 0 : end - bottom * source_height_);
  if (rows_in_order_) {
    add_row_in_order(top, top_weight, bottom, bottom_weight, samples);
    // Target rows wholly covered by the rows so far are done.
    while (next_row_to_emit_ < image_.height && (next_row_to_emit_ + 1) * source_height_ <= end) {
      finish_row_in_order(next_row_to_emit_++);
    }
  } else {
    add_row_in_pieces(top, top_weight, bottom, bottom_weight, samples);
  }
}

void AreaAverage::copy_row(std::int64_t y, const void* samples) {
  std::uint8_t* out = image_.pixels.data() + static_cast<std::size_t>(y) * image_.width * 3;
  const auto width = static_cast<std::size_t>(image_.width);
  if (layout_.sixteen_bit) {
    copy_pixels_of_layout(layout_.samples_per_pixel, static_cast<const std::uint16_t*>(samples),
                          width, out);
  } else {
    copy_pixels_of_layout(layout_.samples_per_pixel, static_cast<const std::uint8_t*>(samples),
                          width, out);
  }
}

// Near 1:1 (taps at most three, runs of four columns or more on average) the columns whose
// taps start the same distance ahead form runs, and the weights are laid out per sample.
// Shorter runs cost more in setting out than their vectors save.
void AreaAverage::build_runs() {
  const auto width = static_cast<std::size_t>(image_.width);
  const auto samples = static_cast<std::size_t>(layout_.samples_per_pixel);
  std::vector<Run> runs;
  const auto taps = static_cast<std::size_t>(taps_);
  for (std::size_t d = 0; d < width; ++d) {
    const std::ptrdiff_t ahead =
        (static_cast<std::ptrdiff_t>(tap_starts_[d]) - static_cast<std::ptrdiff_t>(d)) *
        static_cast<std::ptrdiff_t>(samples);
    // Most columns near 1:1 have a tap fewer than the widest, its weight 0: left out.
    int used = taps_;
    while (used > 1 && tap_weights_[d * taps + static_cast<std::size_t>(used - 1)] == 0) --used;
    if (runs.empty() || runs.back().ahead != ahead || runs.back().taps != used) {
      runs.push_back({d * samples, d * samples, ahead, used});
    }
    runs.back().end += samples;
  }
  if (taps_ > 3 || 4 * runs.size() > width) return;
  runs_ = std::move(runs);
  const std::size_t row_size = width * samples;
  run_weights_.resize(static_cast<std::size_t>(taps_) * row_size);
  for (std::size_t d = 0; d < width; ++d) {
    for (int k = 0; k < taps_; ++k) {
      const std::uint32_t weight = tap_weights_[d * taps + static_cast<std::size_t>(k)];
      std::fill_n(run_weights_.data() + static_cast<std::size_t>(k) * row_size + d * samples,
                  samples, weight);
    }
  }
  if (layout_.sixteen_bit) {
    row_sums_.resize(row_size);
  } else {
    exact_sums_.resize(row_size);
  }
}

template <typename Sum>
void AreaAverage::reduce_in_runs(const std::uint32_t* column_sums, Sum* out) {
  const std::size_t row_size = run_weights_.size() / static_cast<std::size_t>(taps_);
  const std::uint32_t* weights[3] = {};
  const std::uint32_t* sums[3] = {};
  for (int k = 0; k < taps_; ++k) {
    weights[k] = run_weights_.data() + static_cast<std::size_t>(k) * row_size;
  }
  for (const Run& run : runs_) {
    // Taps start at least at their own column near 1:1, so `ahead` is never negative.
    for (int k = 0; k < run.taps; ++k) {
      sums[k] = column_sums + run.ahead + std::ptrdiff_t{k} * layout_.samples_per_pixel;
    }
    switch (run.taps) {
      case 1:
        reduce_run<1>(sums, weights, run.begin, run.end, out);
        break;
      case 2:
        reduce_run<2>(sums, weights, run.begin, run.end, out);
        break;
      default:
        reduce_run<3>(sums, weights, run.begin, run.end, out);
        break;
    }
  }
}

// In order, source rows are first summed down into the two target rows they touch, every
// sample alike; each target row is reduced across once, when complete. Sums stay within
// 32 bits and weights within 16: a target row's weights add up to the source height, and
// sides and samples are below 2^16. A row within one target row (always the next one to
// finish, as rows come from the top) weighs the target height.
void AreaAverage::add_row_in_order(int top, std::uint32_t top_weight, int bottom,
                                   std::uint32_t bottom_weight, const void* samples) {
  const std::size_t count = column_sums_.size() / 2;
  if (sum_whole_rows_ && bottom_weight == 0) {
    if (whole_rows_++ == 0) {
      add_samples<true>(static_cast<const std::uint8_t*>(samples), count, whole_row_sums_.data());
    } else {
      add_samples<false>(static_cast<const std::uint8_t*>(samples), count, whole_row_sums_.data());
    }
    return;
  }
  const auto add = [&](int target_row, std::uint32_t weight, const auto* row) {
    const int slot = target_row % 2;
    std::uint32_t* sums = column_sums_.data() + static_cast<std::size_t>(slot) * count;
    add_weighted(column_sums_empty_[slot], row, count, static_cast<std::uint16_t>(weight), sums);
    column_sums_empty_[slot] = false;
  };
  if (layout_.sixteen_bit) {
    add(top, top_weight, static_cast<const std::uint16_t*>(samples));
    if (bottom_weight != 0) add(bottom, bottom_weight, static_cast<const std::uint16_t*>(samples));
  } else {
    add(top, top_weight, static_cast<const std::uint8_t*>(samples));
    if (bottom_weight != 0) add(bottom, bottom_weight, static_cast<const std::uint8_t*>(samples));
  }
}

void AreaAverage::finish_row_in_order(int target_row) {
  const std::size_t count = column_sums_.size() / 2;
  const int slot = target_row % 2;
  std::uint32_t* sums = column_sums_.data() + static_cast<std::size_t>(slot) * count;
  if (whole_rows_ > 0) {
    add_weighted(column_sums_empty_[slot], whole_row_sums_.data(), count,
                 static_cast<std::uint16_t>(image_.height), sums);
    column_sums_empty_[slot] = false;
    whole_rows_ = 0;
  }
  if (column_sums_empty_[slot]) std::fill_n(sums, count, 0);  // rows left out
  column_sums_empty_[slot] = true;
  if (!runs_.empty() && layout_.sixteen_bit) {
    reduce_in_runs(sums, row_sums_.data());
    return emit_row(target_row, row_sums_.data(), layout_.samples_per_pixel);
  }
  if (!runs_.empty()) {
    // Byte sums stay below 2^24 a column and 2^40 a target sample: exact in doubles.
    reduce_in_runs(sums, exact_sums_.data());
    return emit_row(target_row, exact_sums_.data(), layout_.samples_per_pixel);
  }
  reduce_row_of_layout(layout_.samples_per_pixel, tap_starts_.data(), tap_weights_.data(), taps_,
                       image_.width, sums, row_sums_.data());
  emit_row(target_row, row_sums_.data(), colours_);
}

// Out of order, each piece of a row is reduced across at once and added to the sums of
// every target row, all of which are kept.
void AreaAverage::add_row_in_pieces(int top, std::uint32_t top_weight, int bottom,
                                    std::uint32_t bottom_weight, const void* samples) {
  if (layout_.sixteen_bit) {
    reduce_row_of_layout(layout_.samples_per_pixel, tap_starts_.data(), tap_weights_.data(), taps_,
                         image_.width, static_cast<const std::uint16_t*>(samples),
                         row_sums_.data());
  } else {
    reduce_row_of_layout(layout_.samples_per_pixel, tap_starts_.data(), tap_weights_.data(), taps_,
                         image_.width, static_cast<const std::uint8_t*>(samples), row_sums_.data());
  }
  const std::size_t size = row_sums_.size();
  std::uint64_t* top_sums = target_sums_.data() + static_cast<std::size_t>(top) * size;
  for (std::size_t i = 0; i < size; ++i) top_sums[i] += top_weight * row_sums_[i];
  if (bottom_weight == 0) return;
  std::uint64_t* bottom_sums = target_sums_.data() + static_cast<std::size_t>(bottom) * size;
  for (std::size_t i = 0; i < size; ++i) bottom_sums[i] += bottom_weight * row_sums_[i];
}

template <typename Sum>
void AreaAverage::emit_row(int target_row, const Sum* sums, int stride) {
  // Sums are at most 255 areas, and an area is below 2^41: within the divider's range.
  const std::uint64_t area = static_cast<std::uint64_t>(source_width_) *
                             static_cast<std::uint64_t>(source_height_) *
                             (layout_.sixteen_bit ? 257 : 1);
  // The same whole half for either sum type, so both round alike.
  const auto half = static_cast<Sum>(area / 2);  // NOLINT(bugprone-integer-division)
  const ByteDivider by_area(area);
  const auto width = static_cast<std::size_t>(image_.width);
  std::uint8_t* out = image_.pixels.data() + static_cast<std::size_t>(target_row) * width * 3;
  if (stride == 3) {
    for (std::size_t i = 0; i < width * 3; ++i) out[i] = by_area.divide(sums[i] + half);
    return;
  }
  const auto step = static_cast<std::size_t>(stride);
  for (std::size_t x = 0; x < width; ++x, out += 3, sums += step) {
    if (colours_ == 3) {
      for (int c = 0; c < 3; ++c) out[c] = by_area.divide(sums[c] + half);
    } else {
      out[0] = out[1] = out[2] = by_area.divide(sums[0] + half);
    }
  }
}

RgbImage AreaAverage::finish() {
  if (same_size_) return std::move(image_);
  if (rows_in_order_) {
    while (next_row_to_emit_ < image_.height) finish_row_in_order(next_row_to_emit_++);
  } else {
    const std::size_t size = row_sums_.size();
    for (int row = 0; row < image_.height; ++row) {
      emit_row(row, target_sums_.data() + static_cast<std::size_t>(row) * size, colours_);
    }
  }
  return std::move(image_);
}

}  // namespace platform::image
