// Speed of the segmentation engine on one thread: one pass of the network at 256 x 256 and
// one of U-2-Netp at 320 x 320 and its 3 x 3 convolutions alone (`winograd`),
// each quality level on a 1024 x 768 working copy and on an ordinary photo (skimage's
// coffee.png, 600 x 400), and the accurate level's own steps at 640 x 480 (its work beside
// the network's is the level's time less three passes). Each is run on every vector path
// this CPU has, named by it (network_pass/avx2: no path above AVX2), and its label says
// which path each family of loops took.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/decode_first_image.h"
#include "platform/segmentation/kernels/bilinear_doubling.h"
#include "platform/segmentation/kernels/pointwise_convolution.h"
#include "platform/segmentation/kernels/winograd_convolution.h"
#include "platform/segmentation/network.h"
#include "platform/segmentation/resample.h"
#include "platform/segmentation/segmenter.h"
#include "platform/segmentation/zoom_box.h"
#include "platform/system/cpu_features.h"

namespace seg = platform::segmentation;
namespace sys = platform::system;
using sys::VectorPath;

namespace {

// The paths the loops take under the cap that is in force.
std::string paths_taken() {
  return std::string("kernels ") +
         sys::path_name(sys::best_path(seg::PointwiseConvolution::kPaths)) + ", winograd " +
         sys::path_name(sys::best_path(seg::WinogradConvolution::kPaths)) + ", doubling " +
         sys::path_name(sys::best_path(seg::kDoublingPaths)) + ", resample " +
         sys::path_name(sys::best_path(seg::kResamplePaths)) + ", zoom box " +
         sys::path_name(sys::best_path(seg::kZoomBoxPaths));
}

// A photo-like image, drawn on a 1024 x 768 frame: a smooth background with a bright
// upright figure roughly a third of the frame high, so that the accurate level takes its
// zoomed pass.
platform::RgbImage test_image(int width = 1024, int height = 768) {
  platform::RgbImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (int row = 0; row < image.height; ++row) {
    for (int column = 0; column < image.width; ++column) {
      const int x = column * 1024 / width, y = row * 768 / height;
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(row) * image.width + column) * 3];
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

void network_pass(benchmark::State& state, VectorPath path) {
  const sys::PathCap cap(path);
  state.SetLabel(paths_taken());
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

// One pass of the accurate level's second network, U-2-Netp, at 320 x 320.
void saliency_pass(benchmark::State& state, VectorPath path) {
  const sys::PathCap cap(path);
  state.SetLabel(paths_taken());
  auto network = seg::Network::create_saliency();
  if (!network) {
    state.SkipWithError(network.error().c_str());
    return;
  }
  float* input = (*network)->input();
  for (int i = 0; i < (*network)->height() * (*network)->width() * 3; ++i) {
    input[i] = static_cast<float>((i * 7) % 256) / 64.0f - 2.0f;
  }
  for (auto _ : state) {
    if (!(*network)->run()) state.SkipWithError("inference failed");
    benchmark::DoNotOptimize((*network)->output()[0]);
  }
}

// One of U-2-Netp's 3 x 3 convolutions on its own (arguments: input and output channels,
// map side, dilation), with its rate in the direct convolution's multiply-adds a second.
void winograd(benchmark::State& state, VectorPath path) {
  const sys::PathCap cap(path);
  state.SetLabel(paths_taken());
  const auto cin = static_cast<std::size_t>(state.range(0));
  const auto cout = static_cast<std::size_t>(state.range(1));
  const auto side = static_cast<std::size_t>(state.range(2));
  std::vector<float> input(side * side * cin), weights(cout * 9 * cin), bias(cout, 0.1f),
      output(side * side * cout);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 17) / 8 - 1;
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i % 13) / 32;
  const seg::WinogradConvolution conv({.height = side,
                                       .width = side,
                                       .channels_in = cin,
                                       .channels_out = cout,
                                       .dilation = static_cast<std::size_t>(state.range(3))},
                                      weights.data(), bias.data(), 0.0f, 1e30f);
  for (auto _ : state) {
    conv.run(input.data(), cin, output.data(), cout,
             sys::best_path(seg::WinogradConvolution::kPaths));
    benchmark::DoNotOptimize(output[0]);
  }
  state.counters["direct_GMAC/s"] =
      benchmark::Counter(static_cast<double>(side * side * cin * cout * 9) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate);
}

void level(benchmark::State& state, VectorPath path) {
  const sys::PathCap cap(path);
  state.SetLabel(paths_taken());
  const auto quality = state.range(0) == 0 ? seg::Quality::accurate : seg::Quality::balanced;
  auto segmenter = seg::PersonSegmenter::create({.quality = quality});
  if (!segmenter) {
    state.SkipWithError(segmenter.error().c_str());
    return;
  }
  platform::RgbImage image = test_image();
  if (state.range(1) == 1) {
    auto photo = platform::image::decode_first_image(PELMORA_SAMPLE_PHOTOS "/coffee.png");
    if (!photo) {
      state.SkipWithError("coffee.png of python3-skimage is missing");
      return;
    }
    image = std::move(photo->working);
  }
  for (auto _ : state) {
    auto mask = (*segmenter)->segment(image);
    if (!mask) {
      state.SkipWithError(mask.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(mask->pixels.data());
  }
}

// The accurate level's steps on an ordinary photo, each on its own: the figure's region is
// the box of the zoomed pass.
constexpr int kOrdinaryWidth = 640, kOrdinaryHeight = 480;
const seg::Box kFigureBox{200, 80, 240, 400};

void input_stretch(benchmark::State& state, VectorPath path) {
  const sys::PathCap cap(path);
  state.SetLabel(paths_taken());
  const platform::RgbImage image = test_image(kOrdinaryWidth, kOrdinaryHeight);
  const seg::Box box = state.range(0) == 0 ? seg::Box{0, 0, image.width, image.height} : kFigureBox;
  std::vector<float> input(std::size_t{256} * 256 * 3);
  for (auto _ : state) {
    seg::stretch_rgb(image, box, 256, 256, input.data());
    benchmark::DoNotOptimize(input.data());
  }
}

// A 256 x 256 map of the figure: 1 inside, 0 around it.
std::vector<float> figure_map() {
  std::vector<float> map(std::size_t{256} * 256);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      const bool inside = std::abs(x - 128) < 30 && y > 70 && y < 240;
      map[static_cast<std::size_t>(y) * 256 + x] = inside ? 1.0f : 0.0f;
    }
  }
  return map;
}

void map_stretch(benchmark::State& state, VectorPath path) {
  const sys::PathCap cap(path);
  state.SetLabel(paths_taken());
  const std::vector<float> map = figure_map();
  const int width = state.range(0) == 0 ? kOrdinaryWidth : kFigureBox.width;
  const int height = state.range(0) == 0 ? kOrdinaryHeight : kFigureBox.height;
  std::vector<float> out(static_cast<std::size_t>(width) * height);
  for (auto _ : state) {
    seg::stretch_plane(map.data(), 256, 256, width, height, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void zoom_box(benchmark::State& state, VectorPath path) {
  const sys::PathCap cap(path);
  state.SetLabel(paths_taken());
  const std::vector<float> map = figure_map();
  std::vector<float> p1(static_cast<std::size_t>(kOrdinaryWidth) * kOrdinaryHeight);
  seg::stretch_plane(map.data(), 256, 256, kOrdinaryWidth, kOrdinaryHeight, p1.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(seg::zoom_box(p1, kOrdinaryWidth, kOrdinaryHeight));
  }
}

// Every benchmark once for each path this CPU has.
void register_on_every_path() {
  for (const VectorPath path : sys::every_vector_path()) {
    if (!sys::cpu_has(path)) continue;
    const std::string suffix = std::string("/") + sys::path_name(path);
    benchmark::RegisterBenchmark(("network_pass" + suffix).c_str(), network_pass, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("saliency_pass" + suffix).c_str(), saliency_pass, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // U-2-Netp's largest convolution, its most frequent pair, and a dilated one.
    benchmark::RegisterBenchmark(("winograd" + suffix).c_str(), winograd, path)
        ->ArgNames({"in", "out", "side", "dilation"})
        ->Args({128, 64, 320, 1})
        ->Args({32, 64, 320, 1})
        ->Args({64, 16, 320, 1})
        ->Args({16, 16, 20, 8})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Arguments: level (0 accurate, 1 balanced), image (0 the drawn 1024 x 768, 1 the photo).
    benchmark::RegisterBenchmark(("level" + suffix).c_str(), level, path)
        ->ArgNames({"balanced", "photo"})
        ->ArgsProduct({{0, 1}, {0, 1}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Argument: 0 the whole image, 1 the figure's box.
    benchmark::RegisterBenchmark(("input_stretch" + suffix).c_str(), input_stretch, path)
        ->ArgName("box")
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMicrosecond);
    // Argument: 0 to the whole image's size, 1 to the figure's box.
    benchmark::RegisterBenchmark(("map_stretch" + suffix).c_str(), map_stretch, path)
        ->ArgName("box")
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("zoom_box" + suffix).c_str(), zoom_box, path)
        ->Unit(benchmark::kMicrosecond);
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
