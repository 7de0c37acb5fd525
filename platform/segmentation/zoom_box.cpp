/*
 * Finds the box around a map's values above a threshold, grows it by a margin, and derives the
 * weights that blend a second pass over that box into the first. Rows go through
 * PersonBounds::add_row, which widens running bounds, and zoom_box turns the finished bounds into
 * a region or nothing. From that region fade_margins reads back what margin clamping left, and
 * fade_ramp turns two such margins into weights. The SSE2 searches only skip groups of four; the
 * scalar loops settle the exact index, so both paths agree.
 */
#include "platform/segmentation/zoom_box.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/system/cpu_features.h"

#if PELMORA_X86_PATHS
#include <emmintrin.h>
#endif

namespace platform::segmentation {
namespace {

constexpr float kPerson = 0.5f;
constexpr double kMargin = 0.25;
// A ratio of integers, since 0.7 has no exact binary form and a box right at the limit must
// compare as equal.
constexpr std::int64_t kMaxAreaNumerator = 7, kMaxAreaDenominator = 10;

// The index of the first value above kPerson at or after `i`, or the row's size.
std::size_t first_person_from(std::span<const float> row, std::size_t i) {
  while (i < row.size() && !(row[i] > kPerson)) ++i;
  return i;
}

// One past the index of the last value above kPerson before `end`; 0 when there is none.
std::size_t end_of_people_before(std::span<const float> row, std::size_t end) {
  while (end > 0 && !(row[end - 1] > kPerson)) --end;
  return end;
}

#if PELMORA_X86_PATHS
// Most rows of a map hold no person, so the whole row is read: four values a compare.
__attribute__((target("sse2"))) std::size_t first_person_sse2(std::span<const float> row) {
  std::size_t i = 0;
  // This compare is false for NaN, as the scalar `>` is, so both paths pass over the same values.
  const __m128 person = _mm_set1_ps(kPerson);
  for (; i + 4 <= row.size(); i += 4) {
    if (_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(row.data() + i), person)) != 0) break;
  }
  return first_person_from(row, i);
}

__attribute__((target("sse2"))) std::size_t end_of_people_sse2(std::span<const float> row) {
  std::size_t end = row.size();
  const __m128 person = _mm_set1_ps(kPerson);
  // Groups are counted from the row's end, so the leftovers are its first values: with 13 values
  // they end at 13, 9 and 5, and value 0 is left to the scalar loop.
  for (; end >= 4; end -= 4) {
    if (_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(row.data() + end - 4), person)) != 0) break;
  }
  return end_of_people_before(row, end);
}
#endif

// The index of the first value above kPerson, or the row's size.
std::size_t first_person(std::span<const float> row, system::VectorPath path) {
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::sse2) return first_person_sse2(row);
#else
  (void)path;
#endif
  return first_person_from(row, 0);
}

// One past the index of the last value above kPerson; 0 when there is none.
std::size_t end_of_people(std::span<const float> row, system::VectorPath path) {
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::sse2) return end_of_people_sse2(row);
#else
  (void)path;
#endif
  return end_of_people_before(row, row.size());
}

}  // namespace

void PersonBounds::add_row(std::span<const float> row, int y) {
  const system::VectorPath path = system::best_path(kZoomBoxPaths);
  const std::size_t first = first_person(row, path);
  // A row without people must not reach the lines below, which would stretch y0 and y1 over it.
  if (first == row.size()) return;
  x0 = std::min(x0, static_cast<int>(first));
  x1 = std::max(x1, static_cast<int>(end_of_people(row, path)));
  y0 = std::min(y0, y);
  y1 = std::max(y1, y + 1);
}

std::optional<ZoomRegion> zoom_box(const PersonBounds& people, int width, int height) {
  const int x0 = people.x0, x1 = people.x1, y0 = people.y0, y1 = people.y1;
  // Untouched bounds still hold INT_MAX and 0, and leave here before any arithmetic.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  // Fractional until rounded: columns 40 to 49 give 2.5, so the box runs from 37 up to, not
  // including, 53.
  const double margin_x = kMargin * (x1 - x0);
  const double margin_y = kMargin * (y1 - y0);
  const int gx0 = std::max(0, static_cast<int>(std::floor(x0 - margin_x)));
  const int gx1 = std::min(width, static_cast<int>(std::ceil(x1 + margin_x)));
  const int gy0 = std::max(0, static_cast<int>(std::floor(y0 - margin_y)));
  const int gy1 = std::min(height, static_cast<int>(std::ceil(y1 + margin_y)));
  const Box box{gx0, gy0, gx1 - gx0, gy1 - gy0};
  // More than 7/10 of the area, compared exactly.
  if (std::int64_t{box.width} * box.height * kMaxAreaDenominator >
      std::int64_t{width} * height * kMaxAreaNumerator) {
    // In a 12 x 10 map a 12 x 7 box gives 840 on both sides and is kept; 12 x 8 gives 960 against
    // 840 and ends here.
    return std::nullopt;
  }
  return ZoomRegion{box, {x0, y0, x1 - x0, y1 - y0}};
}

std::optional<ZoomRegion> zoom_box(std::span<const float> map, int width, int height) {
  PersonBounds people;
  for (int y = 0; y < height; ++y) {
    people.add_row(
        map.subspan(static_cast<std::size_t>(y) * width, static_cast<std::size_t>(width)), y);
  }
  return zoom_box(people, width, height);
}

FadeMargins fade_margins(const ZoomRegion& region, int width, int height) {
  const Box& box = region.box;
  const Box& people = region.people;
  FadeMargins margins;
  if (box.x > 0) margins.left = people.x - box.x;
  if (box.x + box.width < width) margins.right = box.x + box.width - people.x - people.width;
  if (box.y > 0) margins.top = people.y - box.y;
  if (box.y + box.height < height) margins.bottom = box.y + box.height - people.y - people.height;
  return margins;
}

std::vector<float> fade_ramp(int length, int before, int after) {
  std::vector<float> weight(static_cast<std::size_t>(length), 1.0f);
  for (int i = 0; i < before; ++i) {
    weight[static_cast<std::size_t>(i)] =
        static_cast<float>(i + 1) / static_cast<float>(before + 1);
  }
  // Mirrored from the last sample inwards. The two margins together must fit in `length`, or this
  // ramp overwrites part of the first.
  for (int i = 0; i < after; ++i) {
    weight[static_cast<std::size_t>(length - 1 - i)] =
        static_cast<float>(i + 1) / static_cast<float>(after + 1);
  }
  return weight;
}

}  // namespace platform::segmentation
