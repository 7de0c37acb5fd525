// The PNG unfilter alone, on each of its vector paths this CPU has: an ordinary photo's
// rows (640 x 480, 3 or 4 bytes a pixel, every row Paeth as nearly all of a photo's are, or
// average) taken one, two or four at a time, as the fast path takes them, in ms an image.
//   build/release/bench/unfilter_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/image/png_unfilter.h"
#include "platform/system/cpu_features.h"

namespace {

namespace sys = platform::system;
using platform::image::PngRowUnfilter;

constexpr std::size_t kWidth = 640;
constexpr std::size_t kHeight = 480;

// Arguments: bytes a pixel, filter type, rows at a time.
void unfilter(benchmark::State& state, sys::VectorPath path) {
  const sys::PathCap cap(path);
  const auto bpp = static_cast<int>(state.range(0));
  const auto filter = static_cast<std::uint8_t>(state.range(1));
  const auto at_a_time = static_cast<std::size_t>(state.range(2));
  const std::size_t row_bytes = kWidth * static_cast<std::size_t>(bpp);
  // Small filtered bytes, as a photo's are.
  std::mt19937 random(3);
  std::vector<std::uint8_t> filtered(kHeight * (row_bytes + 1));
  for (auto& byte : filtered) byte = static_cast<std::uint8_t>(random() % 9 + 252);
  for (std::size_t y = 0; y < kHeight; ++y) filtered[y * (row_bytes + 1)] = filter;
  std::vector<std::uint8_t> image(kHeight * row_bytes);
  for (auto _ : state) {
    PngRowUnfilter rows(row_bytes, bpp);
    for (std::size_t y = 0; y < kHeight; y += at_a_time) {
      const std::uint8_t* const at = filtered.data() + y * (row_bytes + 1);
      std::uint8_t* const into = image.data() + y * row_bytes;
      if (at_a_time == 4) {
        rows.next_four(at, {into, into + row_bytes, into + 2 * row_bytes, into + 3 * row_bytes});
      } else if (at_a_time == 2) {
        rows.next_two(at, into, into + row_bytes);
      } else {
        rows.next(at, into);
      }
    }
    benchmark::DoNotOptimize(image.data());
  }
}

void register_on_every_path() {
  for (const sys::VectorPath path : platform::image::kUnfilterPaths) {
    if (!sys::cpu_has(path)) continue;
    benchmark::RegisterBenchmark((std::string("unfilter/") + sys::path_name(path)).c_str(),
                                 unfilter, path)
        ->ArgNames({"bpp", "filter", "rows"})
        ->ArgsProduct({{3, 4}, {3, 4}, {1, 2, 4}})
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_on_every_path();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
