#include "platform/image/area_average.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace platform::image {
namespace {

// Sums each target column of one source row. Pixels wholly inside a target column are
// summed first and weighed once, which keeps the inner loop to plain additions.
template <typename Sample, int kStride, int kColours, typename Span>
void reduce_row(const Span* spans, int target_width, std::uint64_t interior_weight,
                const Sample* row, std::uint64_t* sums) {
  // Bytes cannot overflow 32 bits here (at most 2^16 pixels a column); 16-bit samples can.
  using Interior = std::conditional_t<sizeof(Sample) == 1, std::uint32_t, std::uint64_t>;
  for (int column = 0; column < target_width; ++column, sums += kColours) {
    const Span& span = spans[column];
    const Sample* first = row + std::size_t{span.first} * kStride;
    if (span.first == span.last) {
      for (int c = 0; c < kColours; ++c) sums[c] = span.first_weight * first[c];
      continue;
    }
    const Sample* last = row + std::size_t{span.last} * kStride;
    Interior interior[kColours] = {};
    for (const Sample* pixel = first + kStride; pixel < last; pixel += kStride) {
      for (int c = 0; c < kColours; ++c) interior[c] += pixel[c];
    }
    for (int c = 0; c < kColours; ++c) {
      sums[c] = span.first_weight * first[c] + interior_weight * interior[c] +
                span.last_weight * last[c];
    }
  }
}

template <typename Sample, typename Span>
void reduce_row_of_layout(const RowLayout& layout, const Span* spans, int target_width,
                          std::uint64_t interior_weight, const void* samples,
                          std::uint64_t* sums) {
  const auto* row = static_cast<const Sample*>(samples);
  switch (layout.samples_per_pixel) {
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
      span.first_weight = static_cast<std::uint64_t>((span.first + 1) * std::int64_t{target_width} - start);
      span.last_weight = static_cast<std::uint64_t>(end - span.last * std::int64_t{target_width});
    }
  }
  const std::size_t row_size = static_cast<std::size_t>(target_width) * colours_;
  row_sums_.resize(row_size);
  target_sums_.resize(row_size * (rows_in_order ? 2 : static_cast<std::size_t>(target_height)));
  image_.width = target_width;
  image_.height = target_height;
  image_.pixels.resize(static_cast<std::size_t>(target_width) * target_height * 3);
}

std::uint64_t* AreaAverage::sums_of_row(int target_row) {
  const int slot = rows_in_order_ ? target_row % 2 : target_row;
  return target_sums_.data() + static_cast<std::size_t>(slot) * row_sums_.size();
}

void AreaAverage::add_row(std::int64_t y, const void* samples) {
  const int target_width = image_.width;
  const std::uint64_t interior_weight = static_cast<std::uint64_t>(target_width);
  if (layout_.sixteen_bit) {
    reduce_row_of_layout<std::uint16_t>(layout_, columns_.data(), target_width, interior_weight,
                                        samples, row_sums_.data());
  } else {
    reduce_row_of_layout<std::uint8_t>(layout_, columns_.data(), target_width, interior_weight,
                                       samples, row_sums_.data());
  }

  // Source row y spans [y * target_height, (y + 1) * target_height) against target rows of
  // source_height units each; it is never taller than one, so it touches at most two.
  const std::int64_t target_height = image_.height;
  const std::int64_t start = y * target_height;
  const std::int64_t end = start + target_height;
  const int top = static_cast<int>(start / source_height_);
  const int bottom = static_cast<int>((end - 1) / source_height_);
  const std::size_t row_size = row_sums_.size();
  if (top == bottom) {
    std::uint64_t* sums = sums_of_row(top);
    const auto weight = static_cast<std::uint64_t>(target_height);
    for (std::size_t i = 0; i < row_size; ++i) sums[i] += weight * row_sums_[i];
  } else {
    std::uint64_t* top_sums = sums_of_row(top);
    std::uint64_t* bottom_sums = sums_of_row(bottom);
    const auto top_weight = static_cast<std::uint64_t>((top + 1) * source_height_ - start);
    const auto bottom_weight = static_cast<std::uint64_t>(end - bottom * source_height_);
    for (std::size_t i = 0; i < row_size; ++i) {
      top_sums[i] += top_weight * row_sums_[i];
      bottom_sums[i] += bottom_weight * row_sums_[i];
    }
  }

  if (!rows_in_order_) return;
  while (next_row_to_emit_ < image_.height &&
         (next_row_to_emit_ + 1) * source_height_ <= end) {
    emit_row(next_row_to_emit_++);
  }
}

void AreaAverage::emit_row(int target_row) {
  std::uint64_t* sums = sums_of_row(target_row);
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
  if (rows_in_order_) std::fill_n(sums, row_sums_.size(), 0);
}

RgbImage AreaAverage::finish() {
  while (next_row_to_emit_ < image_.height) emit_row(next_row_to_emit_++);
  return std::move(image_);
}

}  // namespace platform::image
