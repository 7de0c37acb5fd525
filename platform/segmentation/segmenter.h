#pragma once

// Person segmentation: a neural network embedded in the binary, read once and run once or
// a few times per image, by as many segmenters as there are threads to run them.

#include <memory>

#include "platform/expected.h"
#include "platform/pixels.h"

namespace platform::segmentation {

class Network;

enum class Quality {
  // The selfie recipe (whole image, mirrored and averaged, then a zoomed pass on the
  // people), its edges moved near the people by a second network, U-2-Netp (saliency.h)
  accurate,
  balanced,  // one pass on the whole image
};

struct Options {
  Quality quality = Quality::accurate;
  // At the accurate level: false leaves out the second network, and so the selfie recipe
  // alone (what the tests of the recipe look at).
  bool second_network = true;
};

class PersonSegmenter {
 public:
  // Reads the embedded models once and builds their networks (XNNPACK runtimes and the
  // tool's kernels, run on the thread that calls segment()): the selfie network, and at the
  // accurate level U-2-Netp beside it.
  static Expected<std::unique_ptr<PersonSegmenter>> create(const Options& options);

  // One more segmenter of the same model and level for another thread: shares the model's
  // immutable data, owns its own runtime and buffers. Call from any thread; each segmenter is
  // then used by one thread at a time, and different segmenters may run at the same time.
  Expected<std::unique_ptr<PersonSegmenter>> clone_for_thread() const;

  // The person mask of `image` (0 background, 255 person), at a size of the engine's
  // choosing: the network's own 256 x 256 at the balanced level, the image's size at the
  // accurate one. Callers stretch it to the size they need. Fails on an empty image or a
  // pixel buffer that does not match the size.
  Expected<GreyImage> segment(const RgbImage& image);

  ~PersonSegmenter();
  PersonSegmenter(const PersonSegmenter&) = delete;
  PersonSegmenter& operator=(const PersonSegmenter&) = delete;

  struct Impl;
  // Made only by create() and clone_for_thread(), since no one else can make an Impl.
  explicit PersonSegmenter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::segmentation
