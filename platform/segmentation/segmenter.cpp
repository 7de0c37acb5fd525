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

// The zoomed pass's weight along one side of its box, `length` samples: 1 between the
// margins, and across a margin of `before` (`after`) samples a linear ramp from 1 / (margin
// + 1) at the box's edge up to margin / (margin + 1), so that no step is larger than another.
std::vector<float> edge_ramp(int length, int before, int after) {
  std::vector<float> weight(static_cast<std::size_t>(length), 1.0f);
  for (int i = 0; i < before; ++i) {
    weight[static_cast<std::size_t>(i)] =
        static_cast<float>(i + 1) / static_cast<float>(before + 1);
  }
  for (int i = 0; i < after; ++i) {
    weight[static_cast<std::size_t>(length - 1 - i)] =
        static_cast<float>(i + 1) / static_cast<float>(after + 1);
  }
  return weight;
}

// Writes the zoomed pass's `patch` over `map` (the first result, `width` x `height`) inside
// the region's box: as it is between the margins the box added around the people, blended
// into the first result across them, so that no seam is left where the box ends. Where the
// box meets the image's edge, there is nothing to blend into.
void blend_zoomed(const float* patch, const ZoomRegion& region, int width, int height, float* map) {
  const Box& box = region.box;
  const Box& people = region.people;
  const int left = box.x > 0 ? people.x - box.x : 0;
  const int right = box.x + box.width < width ? box.x + box.width - people.x - people.width : 0;
  const int top = box.y > 0 ? people.y - box.y : 0;
  const int bottom =
      box.y + box.height < height ? box.y + box.height - people.y - people.height : 0;
  const std::vector<float> across = edge_ramp(box.width, left, right);
  const std::vector<float> down = edge_ramp(box.height, top, bottom);
  for (int y = 0; y < box.height; ++y) {
    const float* __restrict zoomed = patch + static_cast<std::size_t>(y) * box.width;
    float* __restrict first = map + static_cast<std::size_t>(box.y + y) * width + box.x;
    const float* __restrict ramp = across.data();
    const float row_weight = down[static_cast<std::size_t>(y)];
    for (int x = 0; x < box.width; ++x) {
      const float w = std::min(ramp[x], row_weight);
      first[x] = w < 1.0f ? first[x] + w * (zoomed[x] - first[x]) : zoomed[x];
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
    const auto region = zoom_box(map, image.width, image.height);
    if (!region) return to_grey(map, image.width, image.height);
    const Box crop = region->box;

    // 5. One pass on the crop, blended into P1 across the box's added margin.
    auto zoomed = pass(image, crop);
    if (!zoomed) return zoomed.failure();
    const auto patch =
        std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(crop.width) * crop.height);
    stretch_plane(zoomed->data(), w, h, crop.width, crop.height, patch.get());
    blend_zoomed(patch.get(), *region, image.width, image.height, map.data());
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
