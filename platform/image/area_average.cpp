#include "platform/image/area_average.h"

#include <algorithm>
#include <type_traits>

namespace platform::image {
namespace {

// Sums each target column of one row: the end pixels weighted by their share, the whole
// pixels between summed first and weighed once.
template <typename Sample, int kStride, int kColours, typename Span>
void reduce_row(const Span* spans, int target_width, std::uint64_t interior_weight,
                const Sample* row, std::uint64_t* sums) {
  // Bytes cannot overflow 32 bits here (at most 2^16 pixels a column); wider samples can.
  using Interior = std::conditional_t<sizeof(Sample) == 1, std::uint32_t, std::uint64_t>;
  for (int column = 0; column < target_width; ++column, sums += kColours) {
    const Span& span = spans[column];
    const Sample* first = row + std::size_t{span.first} * kStride;
    const Sample* last = row + std::size_t{span.last} * kStride;
    Interior interior[kColours] = {};
    for (const Sample* pixel = first + kStride; pixel < last; pixel += kStride) {
      for (int c = 0; c < kColours; ++c) interior[c] += pixel[c];
    }
    // A single pixel has first == last and last_weight 0.
    for (int c = 0; c < kColours; ++c) {
      sums[c] =
          span.first_weight * first[c] + interior_weight * interior[c] + span.last_weight * last[c];
    }
  }
}

template <typename Sample, typename Span>
void reduce_row_of_layout(int samples_per_pixel, const Span* spans, int target_width,
                          std::uint64_t interior_weight, const Sample* row, std::uint64_t* sums) {
  switch (samples_per_pixel) {
    case 1:
      return reduce_row<Sample, 1, 1>(spans, target_width, interior_weight, row, sums);
    case 2:
      return reduce_row<Sample, 2, 1>(spans, target_width, interior_weight, row, sums);
    case 3:
      return reduce_row<Sample, 3, 3>(spans, target_width, interior_weight, row, sums);
    default:
      return reduce_row<Sample, 4, 3>(spans, target_width, interior_weight, row, sums);
  }
}

// weighted[i] += weight * samples[i] over a whole row, channels alike: a flat loop of
// 16 x 16 -> 32-bit products, which the compiler turns into plain vector code. Not
// inlined: there the weight's 16-bit type gets lost, and with it the fast products.
template <typename Sample>
[[gnu::noinline]] void add_weighted(const Sample* samples, std::size_t count, std::uint16_t weight,
                                    std::uint32_t* weighted) {
  const std::uint32_t wide_weight = weight;
  for (std::size_t i = 0; i < count; ++i) {
    weighted[i] += wide_weight * static_cast<std::uint32_t>(static_cast<std::uint16_t>(samples[i]));
  }
}

}  // namespace

AreaAverage::AreaAverage(std::int64_t source_width, std::int64_t source_height, int target_width,
                         int target_height, RowLayout layout, bool rows_in_order)
    : source_width_(source_width),
      source_height_(source_height),
      layout_(layout),
      rows_in_order_(rows_in_order),
      colours_(layout.colour ? 3 : 1) {
  // Source column i spans [i * target_width, (i + 1) * target_width) and target column d
  // spans [d * source_width, (d + 1) * source_width): integer units, exact overlaps.
  columns_.resize(static_cast<std::size_t>(target_width));
  for (int d = 0; d < target_width; ++d) {
    const std::int64_t start = d * source_width;
    const std::int64_t end = start + source_width;
    ColumnSpan& span = columns_[static_cast<std::size_t>(d)];
    span.first = static_cast<std::uint32_t>(start / target_width);
    span.last = static_cast<std::uint32_t>((end - 1) / target_width);
    if (span.first == span.last) {
      span.first_weight = static_cast<std::uint64_t>(source_width);
    } else {
      span.first_weight =
          static_cast<std::uint64_t>((span.first + 1) * std::int64_t{target_width} - start);
      span.last_weight = static_cast<std::uint64_t>(end - span.last * std::int64_t{target_width});
    }
  }
  const std::size_t target_row_size = static_cast<std::size_t>(target_width) * colours_;
  row_sums_.resize(target_row_size);
  if (rows_in_order) {
    const std::size_t source_row_size =
        static_cast<std::size_t>(source_width) * layout.samples_per_pixel;
    column_sums_.resize(2 * source_row_size);
  } else {
    target_sums_.resize(target_row_size * static_cast<std::size_t>(target_height));
  }
  image_.width = target_width;
  image_.height = target_height;
  image_.pixels.resize(static_cast<std::size_t>(target_width) * target_height * 3);
}

void AreaAverage::add_row(std::int64_t y, const void* samples) {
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

// In order, source rows are first summed down into the two target rows they touch, every
// sample alike; each target row is reduced across once, when complete. Sums stay within
// 32 bits and weights within 16: a target row's weights add up to the source height, and
// sides and samples are below 2^16.
void AreaAverage::add_row_in_order(int top, std::uint32_t top_weight, int bottom,
                                   std::uint32_t bottom_weight, const void* samples) {
  const std::size_t count = column_sums_.size() / 2;
  std::uint32_t* top_sums = column_sums_.data() + static_cast<std::size_t>(top % 2) * count;
  std::uint32_t* bottom_sums = column_sums_.data() + static_cast<std::size_t>(bottom % 2) * count;
  if (layout_.sixteen_bit) {
    const auto* row = static_cast<const std::uint16_t*>(samples);
    add_weighted(row, count, static_cast<std::uint16_t>(top_weight), top_sums);
    if (bottom_weight != 0) {
      add_weighted(row, count, static_cast<std::uint16_t>(bottom_weight), bottom_sums);
    }
  } else {
    const auto* row = static_cast<const std::uint8_t*>(samples);
    add_weighted(row, count, static_cast<std::uint16_t>(top_weight), top_sums);
    if (bottom_weight != 0) {
      add_weighted(row, count, static_cast<std::uint16_t>(bottom_weight), bottom_sums);
    }
  }
}

void AreaAverage::finish_row_in_order(int target_row) {
  const std::size_t count = column_sums_.size() / 2;
  std::uint32_t* sums = column_sums_.data() + static_cast<std::size_t>(target_row % 2) * count;
  reduce_row_of_layout(layout_.samples_per_pixel, columns_.data(), image_.width,
                       static_cast<std::uint64_t>(image_.width), sums, row_sums_.data());
  std::fill_n(sums, count, 0);
  emit_row(target_row, row_sums_.data());
}

// Out of order, each piece of a row is reduced across at once and added to the sums of
// every target row, all of which are kept.
void AreaAverage::add_row_in_pieces(int top, std::uint32_t top_weight, int bottom,
                                    std::uint32_t bottom_weight, const void* samples) {
  const std::uint64_t interior_weight = static_cast<std::uint64_t>(image_.width);
  if (layout_.sixteen_bit) {
    reduce_row_of_layout(layout_.samples_per_pixel, columns_.data(), image_.width, interior_weight,
                         static_cast<const std::uint16_t*>(samples), row_sums_.data());
  } else {
    reduce_row_of_layout(layout_.samples_per_pixel, columns_.data(), image_.width, interior_weight,
                         static_cast<const std::uint8_t*>(samples), row_sums_.data());
  }
  const std::size_t size = row_sums_.size();
  std::uint64_t* top_sums = target_sums_.data() + static_cast<std::size_t>(top) * size;
  for (std::size_t i = 0; i < size; ++i) top_sums[i] += top_weight * row_sums_[i];
  if (bottom_weight == 0) return;
  std::uint64_t* bottom_sums = target_sums_.data() + static_cast<std::size_t>(bottom) * size;
  for (std::size_t i = 0; i < size; ++i) bottom_sums[i] += bottom_weight * row_sums_[i];
}

void AreaAverage::emit_row(int target_row, const std::uint64_t* sums) {
  const std::uint64_t area = static_cast<std::uint64_t>(source_width_) *
                             static_cast<std::uint64_t>(source_height_) *
                             (layout_.sixteen_bit ? 257 : 1);
  const std::uint64_t half = area / 2;
  std::uint8_t* out =
      image_.pixels.data() + static_cast<std::size_t>(target_row) * image_.width * 3;
  for (int x = 0; x < image_.width; ++x, out += 3) {
    if (colours_ == 3) {
      for (int c = 0; c < 3; ++c) {
        out[c] = static_cast<std::uint8_t>((sums[x * 3 + c] + half) / area);
      }
    } else {
      const auto grey = static_cast<std::uint8_t>((sums[x] + half) / area);
      out[0] = out[1] = out[2] = grey;
    }
  }
}

RgbImage AreaAverage::finish() {
  if (rows_in_order_) {
    while (next_row_to_emit_ < image_.height) finish_row_in_order(next_row_to_emit_++);
  } else {
    const std::size_t size = row_sums_.size();
    for (int row = 0; row < image_.height; ++row) {
      emit_row(row, target_sums_.data() + static_cast<std::size_t>(row) * size);
    }
  }
  return std::move(image_);
}

}  // namespace platform::image
