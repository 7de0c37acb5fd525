#include "masks/mask_generator.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "cli/fail.h"
#include "cli/messages.h"
#include "masks/shortage.h"
#include "platform/image/decode_first_image.h"
#include "platform/image/write_grey_png.h"
#include "platform/system/headroom.h"

namespace {

using platform::segmentation::PersonSegmenter;
using platform::segmentation::Quality;

std::string out_of_memory() { return std::system_category().message(ENOMEM); }

PreparedMask passed_over() { return {.mask = std::optional<platform::system::AtomicFile>()}; }

PreparedMask failed(std::string message, bool shortage) {
  return {.mask = platform::Failure{std::move(message)}, .shortage = shortage};
}

}  // namespace

Quality quality_of(const std::string& mode) {
  return mode == "balanced" ? Quality::balanced : Quality::accurate;
}

MaskGenerator::MaskGenerator(std::unique_ptr<PersonSegmenter> segmenter,
                             platform::system::SpareCpus* spare)
    : segmenter_(std::move(segmenter)), spare_(spare) {}

MaskGenerator::MaskGenerator(const PersonSegmenter& model, platform::system::SpareCpus* spare)
    : model_(&model), spare_(spare) {}

bool MaskGenerator::make_network() noexcept {
  if (segmenter_ || !model_) return segmenter_ != nullptr;
  try {
    // It shares the model read for the first and its packed weights, and makes a runtime
    // and buffers of its own, which takes a few milliseconds.
    if (auto clone = model_->clone_for_thread()) segmenter_ = std::move(*clone);
  } catch (const std::bad_alloc&) {
  }
  return segmenter_ != nullptr;
}

void MaskGenerator::idle(bool idle) {
  if (spare_ == nullptr) return;
  if (idle) {
    // What its images took is free: handed back before the helpers it lends its CPU to
    // take memory of their own.
    platform::system::return_free_memory();
    spare_->lend_own();
  } else {
    spare_->take_own_back();
  }
}

std::vector<MaskGenerator> make_mask_generators(const std::string& mode, unsigned count,
                                                platform::system::SpareCpus* spare) {
  // Out of memory here ends the command where it enters the platform (see masks()), with
  // the same message.
  auto first = PersonSegmenter::create({.quality = quality_of(mode)});
  if (!first) fail(message::vision(first.error()));
  const PersonSegmenter& model = **first;
  std::vector<MaskGenerator> generators;
  generators.reserve(std::max(count, 1u));
  generators.emplace_back(std::move(*first), spare);
  for (unsigned i = 1; i < count; ++i) generators.emplace_back(model, spare);
  return generators;
}

PreparedMask MaskGenerator::prepare(const std::string& source,
                                    const platform::system::FolderEntry& destination) noexcept {
  try {
    const std::string& photo = destination.name;
    if (!segmenter_) return failed(message::vision(photo, out_of_memory()), false);
    platform::Expected<std::optional<platform::image::DecodedImage>> image =
        platform::image::decode_first_image_or_shortage(source, platform::image::kWorkingLongSide,
                                                        spare_);
    // Descriptors go with the masks' files, whose creation reports the same shortage.
    if (!image) {
      const bool descriptors = image.error() != out_of_memory();
      return failed(
          descriptors ? message::png(photo, image.error()) : message::vision(photo, image.error()),
          true);
    }
    if (!*image) return passed_over();
    // For an image in hand, only memory can keep the network from a result.
    const platform::Expected<platform::GreyImage> mask = segmenter_->segment((*image)->working);
    if (!mask) return failed(message::vision(photo, mask.error()), true);
    if (mask->width <= 0 || mask->height <= 0) return passed_over();
    (*image)->working = {};

    auto file = platform::image::encode_grey_png_stretched(*mask, (*image)->width, (*image)->height,
                                                           destination, spare_);
    if (!file) {
      // An output folder that could not be had carries its own message, about the folder.
      if (!*destination.folder) return failed(file.error(), false);
      return failed(message::png(photo, file.error()), tells_of_shortage(file.error()));
    }
    return {.mask = std::optional<platform::system::AtomicFile>(std::move(*file))};
  } catch (const std::bad_alloc&) {
    return failed(message::png(destination.name, out_of_memory()), true);
  } catch (const std::exception& error) {
    return failed(message::vision(destination.name, error.what()), false);
  }
}
