#pragma once

#include <memory>
#include <string>

#include "platform/segmentation/segmenter.h"

// Turns image files into person mask files for one batch; the segmentation network is
// built once, here, and serves every image.
class MaskGenerator {
 public:
  // "balanced" selects the faster level; every other mode the accurate one.
  explicit MaskGenerator(const std::string& mode);

  // Writes the mask of the image at `source` to `destination`, at the image's pixel
  // size. An image that cannot be read is passed over without a word; a failure of the
  // segmentation or of the write ends the process.
  void writeMask(const std::string& source, const std::string& destination);

 private:
  std::unique_ptr<platform::segmentation::PersonSegmenter> segmenter_;
};
