// The image service's share of a mask run, per file: decode_first_image into the working
// copy, then a person-like mask encoded and named back at the source's size.
//   image_path OUTPUT_FOLDER FILE...
// Prints both times per file and the peak resident memory of the whole run.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/image/decode_first_image.h"
#include "platform/image/write_grey_png.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Distance from the origin; plain sqrt, as hypot's care for huge values costs several
// times more and would stand out in instruction profiles of this tool.
double length(double x, double y) { return std::sqrt(x * x + y * y); }

// A standing figure, white on black with soft three-pixel edges, like a segmenter's mask.
platform::GreyImage figure_mask(int width, int height) {
  platform::GreyImage mask{width, height, std::vector<std::uint8_t>(std::size_t(width) * height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double body =
          length((x - width * 0.5) / (width * 0.2), (y - height * 0.7) / (height * 0.38));
      const double head =
          length((x - width * 0.5) / (width * 0.09), (y - height * 0.28) / (height * 0.14));
      const double outside = std::min((body - 1) * width * 0.2, (head - 1) * width * 0.09);
      mask.pixels[std::size_t(y) * width + x] =
          static_cast<std::uint8_t>(std::lround(std::clamp(0.5 - outside / 3, 0.0, 1.0) * 255));
    }
  }
  return mask;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: image_path OUTPUT_FOLDER FILE...\n");
    return 2;
  }
  const platform::image::OpenFolder output_folder = platform::image::open_folder(argv[1]);
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    const auto start = Clock::now();
    const auto decoded = platform::image::decode_first_image(argv[i]);
    const double decode_ms = milliseconds_since(start);
    if (!decoded) {
      std::printf("%s: not decoded\n", argv[i]);
      ++failures;
      continue;
    }
    const platform::GreyImage mask = figure_mask(decoded->working.width, decoded->working.height);
    const auto write_start = Clock::now();
    const platform::image::FolderEntry destination{
        &output_folder, std::filesystem::path(argv[i]).filename().string()};
    auto file = platform::image::encode_grey_png_stretched(mask, decoded->width, decoded->height,
                                                           destination);
    const platform::Expected<platform::Done> written =
        file ? file->commit() : platform::Expected<platform::Done>(file.failure());
    const double write_ms = milliseconds_since(write_start);
    if (!written) {
      std::printf("%s: PNG: %s\n", argv[i], written.error().c_str());
      ++failures;
      continue;
    }
    std::printf("%s: %lld x %lld, decoded to %d x %d in %.1f ms, mask written in %.1f ms\n",
                argv[i], static_cast<long long>(decoded->width),
                static_cast<long long>(decoded->height), decoded->working.width,
                decoded->working.height, decode_ms, write_ms);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);
  return failures == 0 ? 0 : 1;
}
