#pragma once

// Person segmentation: a neural network embedded in the binary, built once and run
// once or a few times per image.

#include <memory>

#include "platform/expected.h"
#include "platform/pixels.h"

namespace platform::segmentation {

enum class Quality {
  accurate,  // whole image, mirrored and averaged, then a zoomed pass on the people
  balanced,  // one pass on the whole image
};

struct Options {
  Quality quality = Quality::accurate;
  unsigned threads = 0;  // 0: one per core
};

class PersonSegmenter {
 public:
  // Reads the embedded model and builds the network once (an XNNPACK runtime with a
  // pool of `threads` threads).
  static Expected<std::unique_ptr<PersonSegmenter>> create(const Options& options);

  // The person mask of `image` (0 background, 255 person), at a size of the engine's
  // choosing: the network's own 256 x 256 at the balanced level, the image's size at the
  // accurate one. Callers stretch it to the size they need. Fails on an empty image or a
  // pixel buffer that does not match the size.
  Expected<GreyImage> segment(const RgbImage& image);

  ~PersonSegmenter();
  PersonSegmenter(const PersonSegmenter&) = delete;
  PersonSegmenter& operator=(const PersonSegmenter&) = delete;

  struct Impl;
  // Made only by create(), since no one else can make an Impl.
  explicit PersonSegmenter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::segmentation
