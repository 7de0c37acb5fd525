// Stand-in for `pelmora mask <in> <out> [balanced]` made of the segmentation engine alone,
// for measuring mask quality with bench/quality.py (--binary) while the full command is
// not at hand: PNG photos are decoded, reduced by area averaging to a working copy whose
// long side is at most 1024, segmented, and the mask is stretched bilinearly to the
// photo's own size and written as an 8-bit grey PNG under the photo's name.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/segmentation/resample.h"
#include "platform/segmentation/segmenter.h"
#include "testing/png_file.h"

namespace seg = platform::segmentation;

namespace {

constexpr int kWorkingLongSide = 1024;

platform::RgbImage working_copy(const testing_support::PngFile& png) {
  platform::RgbImage full;
  full.width = static_cast<int>(png.width);
  full.height = static_cast<int>(png.height);
  full.pixels.resize(static_cast<std::size_t>(full.width) * full.height * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(full.width) * full.height; ++i) {
    std::copy_n(png.pixels.begin() + static_cast<std::ptrdiff_t>(i * 4), 3,
                full.pixels.begin() + static_cast<std::ptrdiff_t>(i * 3));
  }
  const int long_side = std::max(full.width, full.height);
  if (long_side <= kWorkingLongSide) return full;
  const double scale = static_cast<double>(kWorkingLongSide) / long_side;
  platform::RgbImage small;
  small.width = std::max(1, static_cast<int>(std::lround(full.width * scale)));
  small.height = std::max(1, static_cast<int>(std::lround(full.height * scale)));
  std::vector<float> rgb(static_cast<std::size_t>(small.width) * small.height * 3);
  seg::stretch_rgb(full, {0, 0, full.width, full.height}, small.width, small.height, rgb.data(),
                   seg::Filter::area);
  small.pixels.resize(rgb.size());
  std::transform(rgb.begin(), rgb.end(), small.pixels.begin(), [](float v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  });
  return small;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "mask") {
    std::fprintf(stderr, "usage: %s mask <in> <out> [balanced]\n", argv[0]);
    return 1;
  }
  const std::filesystem::path in = argv[2], out = argv[3];
  const bool balanced = argc > 4 && std::string(argv[4]) == "balanced";
  std::filesystem::create_directories(out);
  auto segmenter = seg::PersonSegmenter::create(
      {.quality = balanced ? seg::Quality::balanced : seg::Quality::accurate});
  if (!segmenter) {
    std::fprintf(stderr, "%s\n", segmenter.error().c_str());
    return 1;
  }
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(in)) {
    if (entry.path().extension() != ".png") continue;
    const auto png = testing_support::read_png_rgba8(entry.path().string());
    if (!png) continue;
    const auto mask = (*segmenter)->segment(working_copy(*png));
    if (!mask) {
      std::fprintf(stderr, "%s: %s\n", entry.path().c_str(), mask.error().c_str());
      return 1;
    }
    std::vector<float> plane(mask->pixels.begin(), mask->pixels.end());
    std::vector<float> stretched(static_cast<std::size_t>(png->width) * png->height);
    seg::stretch_plane(plane.data(), mask->width, mask->height, static_cast<int>(png->width),
                       static_cast<int>(png->height), stretched.data());
    std::vector<std::uint8_t> bytes(stretched.size());
    std::transform(stretched.begin(), stretched.end(), bytes.begin(), [](float v) {
      return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
    });
    testing_support::write_png((out / entry.path().filename()).string(), png->width, png->height, 0,
                               bytes);
    ++count;
  }
  std::printf("masks: %d\n", count);
  return 0;
}
