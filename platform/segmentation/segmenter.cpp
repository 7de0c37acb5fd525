#include "platform/segmentation/segmenter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/segmentation/network.h"
#include "platform/segmentation/resample.h"
#include "platform/segmentation/zoom_box.h"

namespace platform::segmentation {
namespace {

// Mask bytes: round(255 p), p clamped to [0, 1].
GreyImage to_grey(std::span<const float> map, int width, int height) {
  GreyImage mask;
  mask.width = width;
  mask.height = height;
  mask.pixels.resize(map.size());
  // Bytes may alias the floats as far as the compiler knows: restrict lets it vectorise.
  const float* __restrict in = map.data();
  std::uint8_t* __restrict out = mask.pixels.data();
  for (std::size_t i = 0; i < map.size(); ++i) {
    float v = in[i] * 255.0f + 0.5f;
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    // v >= 0, so truncation rounds half up.
    out[i] =
        static_cast<std::uint8_t>(static_cast<int>(v));  // NOLINT(bugprone-incorrect-roundings)
  }
  return mask;
}

// Mirrors rows of `width` pixels of `channels` floats left to right where they are.
void mirror_in_place(float* pixels, int width, int height, int channels) {
  const auto pixel = static_cast<std::size_t>(channels);
  for (int y = 0; y < height; ++y) {
    float* row = pixels + static_cast<std::size_t>(y) * width * pixel;
    for (std::size_t left = 0, right = static_cast<std::size_t>(width) - 1; left < right;
         ++left, --right) {
      std::swap_ranges(row + left * pixel, row + (left + 1) * pixel, row + right * pixel);
    }
  }
}

}  // namespace

struct PersonSegmenter::Impl {
  Quality quality = Quality::accurate;
  std::unique_ptr<Network> network;

  // Runs the network on the current content of its input; returns its map, mirrored
  // left to right when `mirrored`.
  Expected<std::vector<float>> run(bool mirrored) {
    const int w = network->width();
    const int h = network->height();
    if (auto ok = network->run(); !ok) return ok.failure();
    std::vector<float> map(network->output(), network->output() + static_cast<std::size_t>(w) * h);
    if (mirrored) mirror_in_place(map.data(), w, h, 1);
    return map;
  }

  // Runs the network on the `box` of `image`.
  Expected<std::vector<float>> pass(const RgbImage& image, Box box) {
    stretch_rgb(image, box, network->width(), network->height(), network->input());
    return run(false);
  }

  Expected<GreyImage> balanced(const RgbImage& image) {
    auto map = pass(image, {0, 0, image.width, image.height});
    if (!map) return map.failure();
    return to_grey(*map, network->width(), network->height());
  }

  Expected<GreyImage> accurate(const RgbImage& image) {
    const int w = network->width();
    const int h = network->height();
    const Box whole{0, 0, image.width, image.height};
    // 1. The whole image and its mirror image, averaged, at the image's size: P1.
    stretch_rgb(image, whole, w, h, network->input());
    auto direct = run(false);
    if (!direct) return direct.failure();
    // A run leaves its input as it was.
    mirror_in_place(network->input(), w, h, 3);
    auto mirrored = run(true);
    if (!mirrored) return mirrored.failure();
    std::vector<float> average(direct->size());
    for (std::size_t i = 0; i < average.size(); ++i) {
      average[i] = 0.5f * ((*direct)[i] + (*mirrored)[i]);
    }
    // Maps at the image's size are written whole before they are read: clearing them
    // first would cost megabytes of stores per image.
    const std::size_t area = static_cast<std::size_t>(image.width) * image.height;
    const auto p1 = std::make_unique_for_overwrite<float[]>(area);
    stretch_plane(average.data(), w, h, image.width, image.height, p1.get());
    const std::span<float> map(p1.get(), area);

    // 2.-4. The box of the people, grown; none, or too large a share: P1 as it is.
    const auto box = zoom_box(map, image.width, image.height);
    if (!box) return to_grey(map, image.width, image.height);
    const Box crop = *box;

    // 5. One pass on the crop, written over P1 inside the box.
    auto zoomed = pass(image, crop);
    if (!zoomed) return zoomed.failure();
    const auto patch =
        std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(crop.width) * crop.height);
    stretch_plane(zoomed->data(), w, h, crop.width, crop.height, patch.get());
    for (int y = 0; y < crop.height; ++y) {
      const float* row = patch.get() + static_cast<std::size_t>(y) * crop.width;
      std::copy(row, row + crop.width,
                map.begin() + static_cast<std::ptrdiff_t>(crop.y + y) * image.width + crop.x);
    }
    return to_grey(map, image.width, image.height);
  }
};

namespace {

Expected<std::unique_ptr<PersonSegmenter>> made(Quality quality, std::unique_ptr<Network> network) {
  try {
    auto impl = std::make_unique<PersonSegmenter::Impl>();
    impl->quality = quality;
    impl->network = std::move(network);
    return std::make_unique<PersonSegmenter>(std::move(impl));
  } catch (const std::bad_alloc&) {
    return Failure{"segmentation: not enough memory for the network"};
  }
}

}  // namespace

PersonSegmenter::PersonSegmenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PersonSegmenter::~PersonSegmenter() = default;

Expected<std::unique_ptr<PersonSegmenter>> PersonSegmenter::create(const Options& options) {
  auto network = Network::create();
  if (!network) return network.failure();
  return made(options.quality, std::move(*network));
}

Expected<std::unique_ptr<PersonSegmenter>> PersonSegmenter::another() const {
  auto network = impl_->network->another();
  if (!network) return network.failure();
  return made(impl_->quality, std::move(*network));
}

Expected<GreyImage> PersonSegmenter::segment(const RgbImage& image) {
  try {
    if (image.width <= 0 || image.height <= 0) {
      return Failure{"segmentation: empty image (" + std::to_string(image.width) + " x " +
                     std::to_string(image.height) + ")"};
    }
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
      return Failure{"segmentation: the pixel buffer does not match the image size"};
    }
    return impl_->quality == Quality::balanced ? impl_->balanced(image) : impl_->accurate(image);
  } catch (const std::bad_alloc&) {
    return Failure{"segmentation: not enough memory for an image of " +
                   std::to_string(image.width) + " x " + std::to_string(image.height)};
  }
}

}  // namespace platform::segmentation
