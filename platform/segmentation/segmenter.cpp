#include "platform/segmentation/segmenter.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/segmentation/network.h"
#include "platform/segmentation/resample.h"
#include "platform/segmentation/saliency.h"
#include "platform/segmentation/zoom_box.h"
#include "platform/system/cpu_features.h"
#include "platform/system/resources.h"

#if PELMORA_X86_PATHS
#include <emmintrin.h>
#endif

namespace platform::segmentation {
namespace {

// Mask bytes: round(255 p), p clamped to [0, 1], from `i` on. (Bytes may alias the floats as
// far as the compiler knows: restrict lets it vectorise the loop.)
void to_grey_from(const float* __restrict in, std::size_t i, std::size_t count,
                  std::uint8_t* __restrict out) {
  for (; i < count; ++i) {
    float v = in[i] * 255.0f + 0.5f;
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    // v >= 0, so truncation rounds half up.
    out[i] =
        static_cast<std::uint8_t>(static_cast<int>(v));  // NOLINT(bugprone-incorrect-roundings)
  }
}

#if PELMORA_X86_PATHS
// Sixteen at a time, the same operations as the portable loop: max and min pick as its
// comparisons do (0 for a NaN), and the packs saturate nothing, as every value is in 0 .. 255.
__attribute__((target("sse2"))) void to_grey_sse2(const float* in, std::size_t count,
                                                  std::uint8_t* out) {
  std::size_t i = 0;
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  const __m128 low = _mm_setzero_ps(), high = _mm_set1_ps(255.0f);
  const auto bytes = [&](const float* at) {
    const __m128 v =
        _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(at), scale), half), low), high);
    return _mm_cvttps_epi32(v);
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i first = _mm_packs_epi32(bytes(in + i), bytes(in + i + 4));
    const __m128i second = _mm_packs_epi32(bytes(in + i + 8), bytes(in + i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(first, second));
  }
  to_grey_from(in, i, count, out);
}
#endif

// The vector paths of the mask bytes.
constexpr system::VectorPath kMaskBytePaths[] = {system::VectorPath::portable,
                                                 system::VectorPath::sse2};

void to_grey(const float* in, std::size_t count, std::uint8_t* out) {
#if PELMORA_X86_PATHS
  if (system::best_path(kMaskBytePaths) == system::VectorPath::sse2) {
    to_grey_sse2(in, count, out);
    return;
  }
#endif
  to_grey_from(in, 0, count, out);
}

GreyImage blank_mask(int width, int height) {
  return {width, height,
          std::vector<std::uint8_t>(static_cast<std::size_t>(width) *
                                    static_cast<std::size_t>(height))};
}

// Mirrors rows of `width` RGB pixels (3 floats each) left to right where they are.
void mirror_in_place(float* pixels, int width, int height) {
  for (int y = 0; y < height; ++y) {
    float* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    for (std::size_t left = 0, right = static_cast<std::size_t>(width) - 1; left < right;
         ++left, --right) {
      // A pixel as one 12-byte copy (an 8- and a 4-byte move) rather than three swaps.
      float pixel[3];
      std::memcpy(pixel, row + left * 3, sizeof pixel);
      std::memcpy(row + left * 3, row + right * 3, sizeof pixel);
      std::memcpy(row + right * 3, pixel, sizeof pixel);
    }
  }
}

// The zoomed pass's map over the first one inside the region's box, row by row, as mask
// bytes: as it is between the margins the box added around the people, blended into the
// first map across them, so that no seam is left where the box ends. Where the box meets
// the image's edge, there is nothing to blend into.
void blend_zoomed(const PlaneStretch& zoomed, const PlaneStretch& first, const ZoomRegion& region,
                  GreyImage& mask) {
  const Box& box = region.box;
  const FadeMargins margins = fade_margins(region, mask.width, mask.height);
  const int left = margins.left;
  const int right = margins.right;
  const std::vector<float> across = fade_ramp(box.width, left, right);
  const std::vector<float> down = fade_ramp(box.height, margins.top, margins.bottom);
  std::vector<float> zoomed_row(static_cast<std::size_t>(box.width));
  std::vector<float> first_row(static_cast<std::size_t>(box.width));
  // Samples begin .. end-1 of the row: first + w (zoomed - first), w < 1 on all of them.
  const auto blend = [&](int y, int begin, int end, float row_weight) {
    first.row(box.y + y, box.x + begin, box.x + end, first_row.data() + begin);
    float* __restrict out = zoomed_row.data();
    const float* __restrict under = first_row.data();
    const float* __restrict ramp = across.data();
    for (int x = begin; x < end; ++x) {
      const float w = std::min(ramp[x], row_weight);
      out[x] = under[x] + w * (out[x] - under[x]);
    }
  };
  for (int y = 0; y < box.height; ++y) {
    zoomed.row(y, 0, box.width, zoomed_row.data());
    const float row_weight = down[static_cast<std::size_t>(y)];
    // The weight is min(across, down): below 1 on the whole of a row of the top or bottom
    // margin, else on the left and right margins alone (no select, so the loops vectorise).
    if (row_weight < 1.0f) {
      blend(y, 0, box.width, row_weight);
    } else {
      blend(y, 0, left, 1.0f);
      blend(y, box.width - right, box.width, 1.0f);
    }
    to_grey(zoomed_row.data(), zoomed_row.size(),
            mask.pixels.data() + static_cast<std::size_t>(box.y + y) * mask.width + box.x);
  }
}

}  // namespace

// How far from the recipe's people the second network may move the mask: 5% of the
// longer side (devset and photos without people, see bench/README.md).
constexpr float kFusionReach = 0.05f;

// CPUs per U-2-Netp runtime. A runtime holds some 120 MB (its arena of maps at 320 x 320,
// 87 MB, and its kernels' weights) against some 20 MB for the rest of a worker, so the
// segmenters of a batch share a few rather than hold one each: five on 15 CPUs, which keep
// 15 workers near 700 MB (one each would be some 2 GB, one per five CPUs 1.4 times as slow).
constexpr unsigned kCpusPerSaliencyRuntime = 3;

// The accurate level's second networks, shared by a segmenter and its clones: at most
// `limit` of them, each lent to one segmenter at a time for its passes on an image. Each
// is made by a segmenter being made (create() or clone_for_thread()), so a network that
// cannot be made fails where it did when every segmenter had its own.
class SaliencyPool {
 public:
  SaliencyPool(std::unique_ptr<Network> first, std::size_t limit)
      : first_(first.get()), limit_(std::max<std::size_t>(limit, 1)) {
    // Room for all, so that add() cannot fail halfway.
    networks_.reserve(limit_);
    free_.reserve(limit_);
    free_.push_back(first.get());
    networks_.push_back(std::move(first));
  }

  // The network the others are cloned from, which may run meanwhile (network.h).
  const Network& model() const { return *first_; }

  // Whether one more network is wanted; if so its place is kept until add() or give_up().
  bool claim_place() {
    const std::lock_guard lock(mutex_);
    if (networks_.size() + claimed_ >= limit_) return false;
    ++claimed_;
    return true;
  }
  void add(std::unique_ptr<Network> network) {
    const std::lock_guard lock(mutex_);
    --claimed_;
    free_.push_back(network.get());
    networks_.push_back(std::move(network));
    available_.notify_one();
  }
  void give_up() {
    const std::lock_guard lock(mutex_);
    --claimed_;
  }

  // A network lent until the lease goes; waits for one to be given back when none is free.
  class Lease {
   public:
    explicit Lease(SaliencyPool& pool) : pool_(pool) {
      std::unique_lock lock(pool_.mutex_);
      pool_.available_.wait(lock, [&] { return !pool_.free_.empty(); });
      network_ = pool_.free_.back();
      pool_.free_.pop_back();
    }
    ~Lease() {
      const std::lock_guard lock(pool_.mutex_);
      pool_.free_.push_back(network_);
      pool_.available_.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Network* operator->() const { return network_; }

   private:
    SaliencyPool& pool_;
    Network* network_ = nullptr;
  };

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Network>> networks_;  // guarded by mutex_, never shrinks
  std::vector<Network*> free_;
  std::size_t claimed_ = 0;
  const Network* const first_;
  const std::size_t limit_;
};

struct PersonSegmenter::Impl {
  Quality quality = Quality::accurate;
  std::unique_ptr<Network> network;
  std::shared_ptr<SaliencyPool> saliency;  // the accurate level's second networks

  // Runs the network on the current content of its input (which a run leaves as it was);
  // returns its map, valid until the next run.
  Expected<const float*> run() {
    if (auto ok = network->run(); !ok) return ok.failure();
    return network->output();
  }

  // Runs the network on the `box` of `image`.
  Expected<const float*> pass(const RgbImage& image, Box box) {
    stretch_rgb(image, box, network->width(), network->height(), network->input());
    return run();
  }

  Expected<GreyImage> balanced(const RgbImage& image) {
    auto map = pass(image, {0, 0, image.width, image.height});
    if (!map) return map.failure();
    GreyImage mask = blank_mask(network->width(), network->height());
    to_grey(*map, mask.pixels.size(), mask.pixels.data());
    return mask;
  }

  // The second network's map of the whole image, flip-averaged, at the image's size as
  // mask bytes.
  Expected<GreyImage> salient(const RgbImage& image) {
    int w = 0;
    int h = 0;
    std::vector<float> direct;
    std::vector<float> mirrored;
    {
      const SaliencyPool::Lease network(*saliency);
      w = network->width();
      h = network->height();
      const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
      stretch_rgb(image, {0, 0, image.width, image.height}, w, h, network->input());
      normalise_saliency_input(network->input(), size);
      if (auto ok = network->run(); !ok) return ok.failure();
      direct.assign(network->output(), network->output() + size);
      mirror_in_place(network->input(), w, h);
      if (auto ok = network->run(); !ok) return ok.failure();
      mirrored.assign(network->output(), network->output() + size);
    }
    const std::size_t size = direct.size();
    normalise_to_unit_range(direct.data(), size);
    normalise_to_unit_range(mirrored.data(), size);
    return stretched_map(image, direct, mirrored, w, h);
  }

  // The flip average of the two maps, stretched to the image's size as mask bytes.
  static GreyImage stretched_map(const RgbImage& image, std::vector<float>& direct,
                                 const std::vector<float>& mirrored, int w, int h) {
    for (int y = 0; y < h; ++y) {
      float* __restrict forward = direct.data() + static_cast<std::size_t>(y) * w;
      const float* __restrict backward =
          mirrored.data() + static_cast<std::size_t>(y) * w + (w - 1);
      for (int x = 0; x < w; ++x) forward[x] = 0.5f * (forward[x] + *(backward - x));
    }
    const PlaneStretch stretched(direct.data(), w, h, image.width, image.height);
    GreyImage map = blank_mask(image.width, image.height);
    std::vector<float> row(static_cast<std::size_t>(image.width));
    for (int y = 0; y < image.height; ++y) {
      stretched.row(y, 0, image.width, row.data());
      to_grey(row.data(), row.size(), map.pixels.data() + static_cast<std::size_t>(y) * row.size());
    }
    return map;
  }

  // The selfie recipe's mask, its edges moved by the second network near its people.
  Expected<GreyImage> accurate(const RgbImage& image) {
    auto mask = recipe(image);
    if (!mask || !saliency) return mask;
    auto map = salient(image);
    if (!map) return map.failure();
    const int reach = static_cast<int>(
        std::lround(kFusionReach * static_cast<float>(std::max(image.width, image.height))));
    fuse_near_people(*mask, *map, reach);
    return mask;
  }

  Expected<GreyImage> recipe(const RgbImage& image) {
    const int w = network->width();
    const int h = network->height();
    const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // 1. The whole image and its mirror image, averaged (the mirrored input is the first
    // one mirrored, the mirrored map read from right to left).
    auto direct_map = pass(image, {0, 0, image.width, image.height});
    if (!direct_map) return direct_map.failure();
    const std::vector<float> direct(*direct_map, *direct_map + size);
    mirror_in_place(network->input(), w, h);
    auto mirrored = run();
    if (!mirrored) return mirrored.failure();
    std::vector<float> average(size);
    for (int y = 0; y < h; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
      const float* __restrict forward = direct.data() + row;
      const float* __restrict backward = *mirrored + row + (w - 1);
      float* __restrict out = average.data() + row;
      for (int x = 0; x < w; ++x) out[x] = 0.5f * (forward[x] + *(backward - x));
    }

    // P1, the average at the image's size, a row at a time: as mask bytes, and the box of
    // its people. Never held whole at the image's size.
    const PlaneStretch first(average.data(), w, h, image.width, image.height);
    GreyImage mask = blank_mask(image.width, image.height);
    std::vector<float> row(static_cast<std::size_t>(image.width));
    PersonBounds people;
    for (int y = 0; y < image.height; ++y) {
      first.row(y, 0, image.width, row.data());
      people.add_row(row, y);
      to_grey(row.data(), row.size(),
              mask.pixels.data() + static_cast<std::size_t>(y) * row.size());
    }

    // 2.-4. The box of the people, grown; none, or too large a share: P1 as it is.
    const auto region = zoom_box(people, image.width, image.height);
    if (!region) return mask;

    // 5. One pass on the box, blended into P1 across the box's added margin.
    auto zoomed = pass(image, region->box);
    if (!zoomed) return zoomed.failure();
    blend_zoomed(PlaneStretch(*zoomed, w, h, region->box.width, region->box.height), first, *region,
                 mask);
    return mask;
  }
};

namespace {

constexpr const char* kNoMemoryForTheNetwork = "segmentation: not enough memory for the network";

Expected<std::unique_ptr<PersonSegmenter>> wrap_network(Quality quality,
                                                        std::unique_ptr<Network> network,
                                                        std::shared_ptr<SaliencyPool> saliency) {
  auto impl = std::make_unique<PersonSegmenter::Impl>();
  impl->quality = quality;
  impl->network = std::move(network);
  impl->saliency = std::move(saliency);
  return std::make_unique<PersonSegmenter>(std::move(impl));
}

}  // namespace

PersonSegmenter::PersonSegmenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PersonSegmenter::~PersonSegmenter() = default;

// The segmenter's three calls are where the commands enter the segmentation: memory that
// cannot be had below them is caught here.
Expected<std::unique_ptr<PersonSegmenter>> PersonSegmenter::create(const Options& options) {
  try {
    auto network = Network::create();
    if (!network) return network.failure();
    std::shared_ptr<SaliencyPool> saliency;
    if (options.quality == Quality::accurate && options.second_network) {
      const unsigned cpus = std::max(platform::system::usable_cpus(), 1u);
      const unsigned runtimes = (cpus + kCpusPerSaliencyRuntime - 1) / kCpusPerSaliencyRuntime;
      auto second = Network::create_saliency();
      if (!second) return second.failure();
      saliency = std::make_shared<SaliencyPool>(std::move(*second), runtimes);
    }
    return wrap_network(options.quality, std::move(*network), std::move(saliency));
  } catch (const std::bad_alloc&) {
    return Failure{kNoMemoryForTheNetwork};
  }
}

Expected<std::unique_ptr<PersonSegmenter>> PersonSegmenter::clone_for_thread() const {
  try {
    auto network = impl_->network->clone_for_thread();
    if (!network) return network.failure();
    SaliencyPool* pool = impl_->saliency.get();
    if (pool && pool->claim_place()) {
      // The place kept is given up however the network's making fails.
      struct Place {
        SaliencyPool* pool;
        bool filled = false;
        ~Place() {
          if (!filled) pool->give_up();
        }
      } place{pool};
      auto second = pool->model().clone_for_thread();
      if (!second) return second.failure();
      pool->add(std::move(*second));
      place.filled = true;
    }
    return wrap_network(impl_->quality, std::move(*network), impl_->saliency);
  } catch (const std::bad_alloc&) {
    return Failure{kNoMemoryForTheNetwork};
  }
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
