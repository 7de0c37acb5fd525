#include "masks/mask_generator.h"

#include <string>

#include "cli/fail.h"
#include "platform/image/image.h"

namespace {

platform::segmentation::Quality quality_of(const std::string& mode) {
  return mode == "balanced" ? platform::segmentation::Quality::balanced
                            : platform::segmentation::Quality::accurate;
}

}  // namespace

MaskGenerator::MaskGenerator(const std::string& mode) {
  auto segmenter = platform::segmentation::PersonSegmenter::create({.quality = quality_of(mode)});
  if (!segmenter) fail("Vision: " + segmenter.error());
  segmenter_ = std::move(*segmenter);
}

void MaskGenerator::writeMask(const std::string& source, const std::string& destination) {
  const auto image = platform::image::decode_first_image(source);
  if (!image) return;
  const auto mask = segmenter_->segment(image->working);
  if (!mask) fail("Vision: " + mask.error());
  if (mask->width <= 0 || mask->height <= 0) return;
  const auto written =
      platform::image::write_grey_png_stretched(*mask, image->width, image->height, destination);
  if (!written) fail("PNG: " + written.error());
}
