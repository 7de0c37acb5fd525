// The image service's share of a mask run, per file: decode_first_image into the working
// copy, then a person-like mask encoded and named back at the source's size.
//   image_path [--path=NAME] OUTPUT_FOLDER FILE...
// Prints both times per file and the peak resident memory of the whole run.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/figure_mask.h"
#include "bench/path_option.h"
#include "platform/image/decode_first_image.h"
#include "platform/image/write_grey_png.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Declared here, not inside the option's handling, so that a cap set by `--path=` lasts for
  // every decode and encode below.
  std::optional<platform::system::PathCap> cap;
  // Shifts argv past the option, so the indices below hold with or without it: `--path=NAME out
  // a.png` leaves out at argv[1] and a.png at argv[2].
  if (!take_path_option(argc, argv, cap)) return 2;
  if (argc < 3) {
    std::fprintf(stderr, "usage: image_path [--path=NAME] OUTPUT_FOLDER FILE...\n");
    return 2;
  }
  // Each destination below points to this folder, so it has to outlive the loop.
  const platform::system::OpenFolder output_folder = platform::system::open_folder(argv[1]);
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
    // Drawn between the two timed spans, so neither figure includes it.
    const platform::GreyImage mask = figure_mask(decoded->working.width, decoded->working.height);
    const auto write_start = Clock::now();
    // Only the last part of the path is kept: photos/a.png gives a.png.
    const platform::system::FolderEntry destination{
        &output_folder, std::filesystem::path(argv[i]).filename().string()};
    auto file = platform::image::encode_grey_png_stretched(mask, decoded->width, decoded->height,
                                                           destination);
    // A failed encode passes its failure on in commit's result type, so the one check below covers
    // both steps; the time includes the commit.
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
  // Linux gives ru_maxrss in KiB, as the process's high-water mark: 204800 prints as 200.0 MB,
  // whichever file caused it.
  std::printf("peak resident memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);
  return failures == 0 ? 0 : 1;
}
