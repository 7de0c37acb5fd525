// Test helper: limits its own address space to what it uses now plus argv[1] MB, then
// makes two segmenters at the level argv[2] and segments a photo-sized image with each,
// one after the other. Exit status 0: the masks; 1: a failure that says
// memory or a thread was short; 2: any other failure; 3: the limit could not be set. A
// crash or an uncaught exception is the fault the test looks for.

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/segmentation/segmenter.h"
#include "testing/address_space.h"

namespace {

int failed(const std::string& error) {
  return error.find("memory") != std::string::npos || error.find("thread") != std::string::npos ? 1
                                                                                                : 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace platform::segmentation;
  if (argc != 3) return 3;
  platform::RgbImage image;
  image.width = 640;
  image.height = 480;
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<std::uint8_t>(i * 37 % 251);
  }
  const std::uint64_t mapped = testing_support::address_space_bytes();
  const rlim_t limit = mapped + (static_cast<rlim_t>(std::atol(argv[1])) << 20);
  const rlimit both{limit, limit};
  if (mapped == 0 || setrlimit(RLIMIT_AS, &both) != 0) return 3;
  const Quality quality =
      std::string(argv[2]) == "balanced" ? Quality::balanced : Quality::accurate;
  auto segmenter = PersonSegmenter::create({.quality = quality});
  if (!segmenter) return failed(segmenter.error());
  auto clone = (*segmenter)->clone_for_thread();
  if (!clone) return failed(clone.error());
  for (auto* each : {&*segmenter, &*clone}) {
    auto mask = (*each)->segment(image);
    if (!mask) return failed(mask.error());
  }
  return 0;
}
