#include "masks/mask_generator.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "cli/fail.h"
#include "platform/image/image.h"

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
  std::vector<std::unique_ptr<PersonSegmenter>> segmenters;
  auto first = PersonSegmenter::create({.quality = quality});
  if (!first) return first.failure();
  segmenters.push_back(std::move(*first));
  // The others share the model read for the first.
  for (unsigned i = 1; i < count; ++i) {
    auto segmenter = segmenters.front()->another();
    if (!segmenter) return segmenter.failure();
    segmenters.push_back(std::move(*segmenter));
  }
  return segmenters;
}

}  // namespace

MaskGenerator::MaskGenerator(std::unique_ptr<PersonSegmenter> segmenter)
    : segmenter_(std::move(segmenter)) {}

std::vector<MaskGenerator> make_mask_generators(const std::string& mode, unsigned count) {
  std::string failure;
  try {
    auto segmenters = make_segmenters(quality_of(mode), count);
    if (segmenters) {
      std::vector<MaskGenerator> generators;
      for (auto& segmenter : *segmenters) generators.emplace_back(std::move(segmenter));
      return generators;
    }
    failure = segmenters.error();
  } catch (const std::bad_alloc&) {
    failure = out_of_memory();
  }
  fail("Vision: " + failure);
}

PreparedMask MaskGenerator::prepare(const std::string& source,
                                    const std::string& destination) noexcept {
  try {
    std::optional<platform::image::DecodedImage> image;
    try {
      image = platform::image::decode_first_image(source);
    } catch (const std::bad_alloc&) {
      return {};  // too large for the memory there is: passed over like any undecodable file
    }
    if (!image) return {};

    std::optional<platform::Expected<platform::GreyImage>> mask;
    try {
      mask.emplace(segmenter_->segment(image->working));
    } catch (const std::bad_alloc&) {
      return {.file = std::nullopt, .fatal = "Vision: " + out_of_memory()};
    }
    if (!*mask) return {.file = std::nullopt, .fatal = "Vision: " + mask->error()};
    if ((*mask)->width <= 0 || (*mask)->height <= 0) return {};
    image->working = {};

    auto file = platform::image::encode_grey_png_stretched(**mask, image->width, image->height,
                                                           destination);
    if (!file) return {.file = std::nullopt, .fatal = "PNG: " + file.error()};
    return {.file = std::move(*file), .fatal = {}};
  } catch (const std::bad_alloc&) {
    return {.file = std::nullopt, .fatal = "PNG: " + out_of_memory()};
  } catch (const std::exception& error) {
    return {.file = std::nullopt, .fatal = std::string("Vision: ") + error.what()};
  }
}
