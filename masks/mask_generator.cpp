#include "masks/mask_generator.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "cli/fail.h"
#include "cli/messages.h"
#include "masks/shortage.h"
#include "platform/image/decode_first_image.h"
#include "platform/image/write_grey_png.h"

namespace {

using platform::segmentation::PersonSegmenter;
using platform::segmentation::Quality;

Quality quality_of(const std::string& mode) {
  return mode == "balanced" ? Quality::balanced : Quality::accurate;
}

std::string out_of_memory() { return std::system_category().message(ENOMEM); }

PreparedMask passed_over() { return {.mask = std::optional<platform::system::AtomicFile>()}; }

PreparedMask failed(std::string message, bool shortage) {
  return {.mask = platform::Failure{std::move(message)}, .shortage = shortage};
}

}  // namespace

// Each network still to be made is claimed by one thread, which makes it while any other
// that needs it waits.
class NetworkSetup {
 public:
  explicit NetworkSetup(std::size_t generators) : networks_(generators) {}

  // True when the caller is to make network `index` and then record_outcome() of it;
  // otherwise waits until another thread has recorded it.
  bool claim(std::size_t index) {
    std::unique_lock lock(mutex_);
    Network& network = networks_[index];
    if (network.state == State::pending) {
      network.state = State::making;
      return true;
    }
    recorded_.wait(lock, [&] { return network.state != State::making; });
    return false;
  }

  // `failure` when the network could not be made; `short_of_memory` where not even the
  // failure's text could be had.
  void record_outcome(std::size_t index, std::optional<std::string> failure,
                      bool short_of_memory) noexcept {
    {
      const std::lock_guard lock(mutex_);
      Network& network = networks_[index];
      network.short_of_memory = short_of_memory;
      network.state = !failure && !short_of_memory ? State::made : State::failed;
      if (failure) network.failure = std::move(*failure);
    }
    recorded_.notify_all();
  }

  // The failure of a network whose outcome is recorded; nothing when it was made.
  std::optional<std::string> failure(std::size_t index) {
    const std::lock_guard lock(mutex_);
    const Network& network = networks_[index];
    if (network.state == State::made) return std::nullopt;
    return network.short_of_memory ? out_of_memory() : network.failure;
  }

 private:
  enum class State { pending, making, made, failed };
  struct Network {
    State state = State::pending;
    std::string failure;
    bool short_of_memory = false;
  };
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<Network> networks_;
};

MaskGenerator::MaskGenerator(std::unique_ptr<PersonSegmenter> segmenter,
                             platform::system::SpareCpus* spare)
    : segmenter_(std::move(segmenter)), spare_(spare) {}

MaskGenerator::MaskGenerator(const PersonSegmenter& model, std::shared_ptr<NetworkSetup> setup,
                             std::size_t index, platform::system::SpareCpus* spare)
    : model_(&model), setup_(std::move(setup)), index_(index), spare_(spare) {}

bool MaskGenerator::make_network() noexcept {
  if (!setup_) return segmenter_ != nullptr;
  if (!setup_->claim(index_)) return !setup_->failure(index_);
  std::optional<std::string> failure;
  bool short_of_memory = false;
  try {
    // It shares the model read for the first and packs the weights for a runtime of its
    // own, which takes a few milliseconds.
    auto clone = model_->clone_for_thread();
    if (clone) {
      segmenter_ = std::move(*clone);
    } else {
      failure = clone.error();
    }
  } catch (const std::bad_alloc&) {
    short_of_memory = true;
  }
  const bool has_network = segmenter_ != nullptr;
  setup_->record_outcome(index_, std::move(failure), short_of_memory);
  return has_network;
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
  if (count > 1) {
    const auto setup = std::make_shared<NetworkSetup>(count);
    for (unsigned i = 1; i < count; ++i) generators.emplace_back(model, setup, i, spare);
  }
  return generators;
}

std::optional<std::string> networks_failure(std::span<MaskGenerator> generators) {
  for (MaskGenerator& generator : generators) {
    if (!generator.make_network()) {
      const auto failure = generator.setup_ ? generator.setup_->failure(generator.index_)
                                            : std::optional<std::string>(out_of_memory());
      return message::vision(failure.value_or(out_of_memory()));
    }
  }
  return std::nullopt;
}

PreparedMask MaskGenerator::prepare(const std::string& source,
                                    const platform::system::FolderEntry& destination) noexcept {
  try {
    if (!segmenter_) return failed(message::vision(out_of_memory()), false);
    platform::Expected<std::optional<platform::image::DecodedImage>> image =
        platform::image::decode_first_image_or_shortage(source, platform::image::kWorkingLongSide,
                                                        spare_);
    // Descriptors go with the masks' files, whose creation reports the same shortage.
    if (!image) {
      const bool descriptors = image.error() != out_of_memory();
      return failed(descriptors ? message::png(image.error()) : message::vision(image.error()),
                    true);
    }
    if (!*image) return passed_over();
    // For an image in hand, only memory can keep the network from a result.
    const platform::Expected<platform::GreyImage> mask = segmenter_->segment((*image)->working);
    if (!mask) return failed(message::vision(mask.error()), true);
    if (mask->width <= 0 || mask->height <= 0) return passed_over();
    (*image)->working = {};

    auto file = platform::image::encode_grey_png_stretched(*mask, (*image)->width, (*image)->height,
                                                           destination, spare_);
    if (!file) return failed(message::png(file.error()), tells_of_shortage(file.error()));
    return {.mask = std::optional<platform::system::AtomicFile>(std::move(*file))};
  } catch (const std::bad_alloc&) {
    return failed(message::png(out_of_memory()), true);
  } catch (const std::exception& error) {
    return failed(message::vision(error.what()), false);
  }
}
