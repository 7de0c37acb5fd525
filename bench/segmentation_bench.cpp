// Speed of the segmentation engine on one thread: one pass of the network at 256 x 256,
// and each quality level on a 1024 x 768 working copy.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/segmentation/network.h"
#include "platform/segmentation/segmenter.h"

namespace seg = platform::segmentation;

namespace {

// A 1024 x 768 photo-like image: a smooth background with a bright upright figure
// roughly a third of the frame high, so that the accurate level takes its zoomed pass.
platform::RgbImage test_image() {
  platform::RgbImage image;
  image.width = 1024;
  image.height = 768;
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
      const bool figure = std::abs(x - 500) < 60 + (y > 400 ? 40 : 0) && y > 250 && y < 760;
      const bool head = (x - 500) * (x - 500) + (y - 220) * (y - 220) < 55 * 55;
      if (figure || head) {
        p[0] = 200, p[1] = 160, p[2] = 130;
      } else {
        p[0] = static_cast<std::uint8_t>(40 + y / 8);
        p[1] = static_cast<std::uint8_t>(90 + x / 16);
        p[2] = 150;
      }
    }
  }
  return image;
}

void network_pass(benchmark::State& state) {
  auto network = seg::Network::create();
  if (!network) {
    state.SkipWithError(network.error().c_str());
    return;
  }
  float* input = (*network)->input();
  for (int i = 0; i < (*network)->height() * (*network)->width() * 3; ++i) {
    input[i] = static_cast<float>((i * 7) % 256) / 255.0f;
  }
  for (auto _ : state) {
    if (!(*network)->run()) state.SkipWithError("inference failed");
    benchmark::DoNotOptimize((*network)->output()[0]);
  }
}
BENCHMARK(network_pass)->Unit(benchmark::kMillisecond)->UseRealTime();

void level(benchmark::State& state) {
  const auto quality = state.range(0) == 0 ? seg::Quality::accurate : seg::Quality::balanced;
  auto segmenter = seg::PersonSegmenter::create({.quality = quality});
  if (!segmenter) {
    state.SkipWithError(segmenter.error().c_str());
    return;
  }
  const platform::RgbImage image = test_image();
  for (auto _ : state) {
    auto mask = (*segmenter)->segment(image);
    if (!mask) state.SkipWithError(mask.error().c_str());
    benchmark::DoNotOptimize(mask->pixels.data());
  }
}

// Argument: level (0 accurate, 1 balanced).
BENCHMARK(level)->ArgName("balanced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
