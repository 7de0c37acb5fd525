// The deflate of a mask's filtered rows alone, the tool's mask deflater against zlib at
// level 1 with Z_RLE (how masks were deflated before), with the compressed size of each
// (`bytes`): a figure as a segmenter draws it, stretched to 640 x 480 and to one band of
// a 6000 x 4000 mask.
//   build/release/bench/mask_deflate_bench

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "bench/figure_mask.h"
#include "platform/image/bilinear_stretch.h"
#include "platform/image/mask_deflate.h"

namespace {

// Arguments: width and height of the mask; its rows behind filter byte 0.
std::vector<std::uint8_t> filtered_rows(const benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  const platform::GreyImage figure = figure_mask(256, 256);
  platform::image::BilinearStretch stretch(figure, width, height);
  const auto row_bytes = static_cast<std::size_t>(width) + 1;
  std::vector<std::uint8_t> rows(row_bytes * static_cast<std::size_t>(height), 0);
  for (int y = 0; y < height; ++y) stretch.row(y, rows.data() + y * row_bytes + 1);
  return rows;
}

void Zlib(benchmark::State& state) {
  std::vector<std::uint8_t> rows = filtered_rows(state);
  std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(rows.size())));
  std::size_t size = 0;
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_RLE);
    z.next_in = rows.data();
    z.avail_in = static_cast<uInt>(rows.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    size = z.total_out;
    deflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void MaskDeflater(benchmark::State& state) {
  const std::vector<std::uint8_t> rows = filtered_rows(state);
  const auto row_bytes = static_cast<std::size_t>(state.range(0)) + 1;
  std::vector<std::uint8_t> out;
  platform::image::MaskDeflater deflater(out);
  for (auto _ : state) {
    out.clear();
    deflater.restart(out);
    for (std::size_t at = 0; at < rows.size(); at += row_bytes) {
      deflater.add(rows.data() + at, row_bytes);
    }
    deflater.finish(true);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size() + 6);  // with the zlib wrapping
}

BENCHMARK(Zlib)->Args({640, 480})->Args({6000, 88})->Unit(benchmark::kMicrosecond);
BENCHMARK(MaskDeflater)->Args({640, 480})->Args({6000, 88})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
