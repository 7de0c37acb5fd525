// Stretching and encoding one mask of the given size, as a batch does with the CPUs that no
// image occupies: the median of several runs with each number of helpers.
//   encode_bands OUTPUT_FOLDER WIDTH HEIGHT [HELPERS...]      default helpers: 0 1 2 4
// Masks of at least 4 MP are encoded in bands; smaller ones in one piece, always alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/figure_mask.h"
#include "platform/image/write_grey_png.h"
#include "platform/system/spare_cpus.h"

namespace {

constexpr int kRuns = 9;

double encode_ms(const platform::GreyImage& mask, long width, long height, unsigned helpers,
                 const platform::system::FolderEntry& destination) {
  platform::system::SpareCpus spare(helpers, 1);
  const auto start = std::chrono::steady_clock::now();
  auto file = platform::image::encode_grey_png_stretched(mask, width, height, destination, &spare);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!file) {
    std::fprintf(stderr, "PNG: %s\n", file.error().c_str());
    std::exit(1);
  }
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: encode_bands OUTPUT_FOLDER WIDTH HEIGHT [HELPERS...]\n");
    return 2;
  }
  const platform::system::OpenFolder folder = platform::system::open_folder(argv[1]);
  const platform::system::FolderEntry destination{&folder, "mask.png"};
  const long width = std::atol(argv[2]);
  const long height = std::atol(argv[3]);
  std::vector<unsigned> helper_counts;
  for (int i = 4; i < argc; ++i) helper_counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  if (helper_counts.empty()) helper_counts = {0, 1, 2, 4};
  // The mask of the accurate level, at the working copy's size: long side 1024 at most (a
  // smaller photo's mask is of its own size, and written as it is).
  const double scale = std::min(1.0, 1024.0 / std::max(width, height));
  const platform::GreyImage mask = figure_mask(std::max(1, static_cast<int>(width * scale)),
                                               std::max(1, static_cast<int>(height * scale)));
  for (const unsigned helpers : helper_counts) {
    std::vector<double> runs;
    for (int run = 0; run < kRuns; ++run) {
      runs.push_back(encode_ms(mask, width, height, helpers, destination));
    }
    std::sort(runs.begin(), runs.end());
    std::printf("%ld x %ld, %u helpers: %.2f ms (median of %d)\n", width, height, helpers,
                runs[runs.size() / 2], kRuns);
  }
  return 0;
}
