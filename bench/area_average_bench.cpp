// The working-copy shrink alone, in nanoseconds per source pixel: a photo whose long side
// is `ratio` times the working copy's 1024 px, rows in order, in each layout decoders
// hand over; and rows in any order (interlaced sources) for 8-bit RGB.
//   build/release/bench/area_average_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/image/area_average.h"

namespace {

using platform::image::AreaAverage;
using platform::image::RowLayout;

// Arguments: ratio in hundredths, samples per pixel, 16-bit, rows in order.
void Shrink(benchmark::State& state) {
  const double ratio = static_cast<double>(state.range(0)) / 100;
  const RowLayout layout{static_cast<int>(state.range(1)), state.range(1) >= 3,
                         state.range(2) != 0};
  const bool in_order = state.range(3) != 0;
  const int target_width = 1024;
  const int target_height = 768;
  const auto source_width = static_cast<std::int64_t>(target_width * ratio);
  const auto source_height = static_cast<std::int64_t>(target_height * ratio);
  const std::size_t row_bytes = static_cast<std::size_t>(source_width) *
                                static_cast<std::size_t>(layout.samples_per_pixel) *
                                (layout.sixteen_bit ? 2 : 1);
  // A few distinct random rows, reused, keep the source in cache as a decoder's row is.
  std::mt19937 random(3);
  std::vector<std::vector<std::uint8_t>> rows(7, std::vector<std::uint8_t>(row_bytes));
  for (auto& row : rows) {
    for (auto& byte : row) byte = static_cast<std::uint8_t>(random());
  }
  for (auto _ : state) {
    AreaAverage average(source_width, source_height, target_width, target_height, layout, in_order);
    for (std::int64_t y = 0; y < source_height; ++y) {
      average.add_row(y, rows[static_cast<std::size_t>(y) % rows.size()].data());
    }
    benchmark::DoNotOptimize(average.finish());
  }
  state.counters["ns_per_source_pixel"] = benchmark::Counter(
      static_cast<double>(source_width * source_height) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Ratios(benchmark::internal::Benchmark* b, int samples, int sixteen_bit, int in_order) {
  for (const int ratio : {100, 101, 110, 125, 150, 200, 250, 400, 730}) {
    b->Args({ratio, samples, sixteen_bit, in_order});
  }
}

}  // namespace

BENCHMARK(Shrink)
    ->ArgNames({"ratio%", "samples", "16bit", "in_order"})
    ->Apply([](auto* b) { Ratios(b, 3, 0, 1); }) -> Apply([](auto* b) { Ratios(b, 4, 0, 1); })
        -> Apply([](auto* b) { Ratios(b, 1, 0, 1); }) -> Apply([](auto* b) { Ratios(b, 3, 1, 1); })
            -> Apply([](auto* b) { Ratios(b, 3, 0, 0); }) -> Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
