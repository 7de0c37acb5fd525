#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/atomic_file.h"
#include "platform/segmentation/segmenter.h"
#include "platform/system/spare_cpus.h"

// What became of one image: a finished mask waiting for its name, the message of the
// failure that ends the batch at this image, or neither when the image was passed over.
struct PreparedMask {
  std::optional<platform::image::AtomicFile> file;  // encoded, not yet named
  std::string fatal;
};

// Turns image files into mask files with one segmenter of its own; one per thread.
class MaskGenerator {
 public:
  // Encodes large masks with the help of CPUs borrowed from `spare`, when not null.
  MaskGenerator(std::unique_ptr<platform::segmentation::PersonSegmenter> segmenter,
                platform::system::SpareCpus* spare);

  // Decodes, segments and encodes the image at `source` into an unnamed file for
  // `destination` (in a folder held open by the caller), at the image's pixel size. An image that
  // cannot be read (or decoded in the memory there is) is passed over; a failure of the
  // segmentation or the encoding is reported, not acted on, so that the caller decides in which
  // order failures count.
  PreparedMask prepare(const std::string& source,
                       const platform::image::FolderEntry& destination) noexcept;

 private:
  std::unique_ptr<platform::segmentation::PersonSegmenter> segmenter_;
  platform::system::SpareCpus* spare_;
};

// `count` generators at the level the mode selects ("balanced" the faster one, every
// other mode the accurate one). A network that cannot be set up ends the process with
// "Vision: ...". They borrow from `spare`, which must outlive them.
std::vector<MaskGenerator> make_mask_generators(const std::string& mode, unsigned count,
                                                platform::system::SpareCpus* spare);
