#include "masks/mask_generator.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "cli/fail.h"
#include "platform/image/decode_first_image.h"
#include "platform/image/write_grey_png.h"

namespace {

using platform::segmentation::PersonSegmenter;
using platform::segmentation::Quality;

Quality quality_of(const std::string& mode) {
  return mode == "balanced" ? Quality::balanced : Quality::accurate;
}

std::string out_of_memory() { return std::system_category().message(ENOMEM); }

// One segmenter per thread, each running the network on its caller's thread alone: a
// pool inside each would only make the threads compete for the same cores.
platform::Expected<std::vector<std::unique_ptr<PersonSegmenter>>> make_segmenters(Quality quality,
                                                                                  unsigned count) {
  auto first = PersonSegmenter::create({.quality = quality});
  if (!first) return first.failure();
  // The others share the model read for the first. Each packs the weights for a runtime
  // of its own, which takes a few milliseconds: they are made side by side.
  const std::size_t others = count > 0 ? count - 1 : 0;
  std::vector<std::unique_ptr<PersonSegmenter>> segmenters(others + 1);
  std::vector<std::string> failures(others);
  // Set where not even the failure's text could be had.
  std::vector<unsigned char> short_of_memory(others, 0);
  std::vector<std::thread> makers;
  std::string failure;
  try {
    makers.reserve(others);
    for (std::size_t i = 0; i < others; ++i) {
      makers.emplace_back([&, i] {
        try {
          auto made = (*first)->another();
          if (made) {
            segmenters[i + 1] = std::move(*made);
          } else {
            failures[i] = made.error();
          }
        } catch (const std::bad_alloc&) {
          short_of_memory[i] = 1;
        }
      });
    }
  } catch (const std::system_error& error) {
    failure = error.code().message();
  }
  for (std::thread& maker : makers) maker.join();
  if (!failure.empty()) return platform::Failure{failure};
  for (std::size_t i = 0; i < others; ++i) {
    if (short_of_memory[i]) return platform::Failure{out_of_memory()};
    if (!failures[i].empty()) return platform::Failure{failures[i]};
  }
  segmenters[0] = std::move(*first);
  return segmenters;
}

}  // namespace

MaskGenerator::MaskGenerator(std::unique_ptr<PersonSegmenter> segmenter,
                             platform::system::SpareCpus* spare)
    : segmenter_(std::move(segmenter)), spare_(spare) {}

std::vector<MaskGenerator> make_mask_generators(const std::string& mode, unsigned count,
                                                platform::system::SpareCpus* spare) {
  std::string failure;
  try {
    auto segmenters = make_segmenters(quality_of(mode), count);
    if (segmenters) {
      std::vector<MaskGenerator> generators;
      for (auto& segmenter : *segmenters) generators.emplace_back(std::move(segmenter), spare);
      return generators;
    }
    failure = segmenters.error();
  } catch (const std::bad_alloc&) {
    failure = out_of_memory();
  }
  fail("Vision: " + failure);
}

PreparedMask MaskGenerator::prepare(const std::string& source,
                                    const platform::image::FolderEntry& destination) noexcept {
  try {
    // The decoder passes over an image it has no memory for, and the segmenter reports
    // memory it cannot have as a failure.
    std::optional<platform::image::DecodedImage> image =
        platform::image::decode_first_image(source);
    if (!image) return {};
    const platform::Expected<platform::GreyImage> mask = segmenter_->segment(image->working);
    if (!mask) return {.file = std::nullopt, .fatal = "Vision: " + mask.error()};
    if (mask->width <= 0 || mask->height <= 0) return {};
    image->working = {};

    auto file = platform::image::encode_grey_png_stretched(*mask, image->width, image->height,
                                                           destination, spare_);
    if (!file) return {.file = std::nullopt, .fatal = "PNG: " + file.error()};
    return {.file = std::move(*file), .fatal = {}};
  } catch (const std::bad_alloc&) {
    return {.file = std::nullopt, .fatal = "PNG: " + out_of_memory()};
  } catch (const std::exception& error) {
    return {.file = std::nullopt, .fatal = std::string("Vision: ") + error.what()};
  }
}
