#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "platform/segmentation/segmenter.h"
#include "platform/system/atomic_file.h"
#include "platform/system/spare_cpus.h"

// What became of one image: a finished mask waiting for its name, nothing when the image
// was passed over, or the message of the failure that ends the batch at this image.
struct PreparedMask {
  platform::Expected<std::optional<platform::system::AtomicFile>> mask;  // encoded, not named
  // The failure is a shortage of descriptors, disk space or memory, which work done
  // beside this image may have caused: it counts only when it comes again alone.
  bool shortage = false;
};

// Turns image files into mask files with one segmenter of its own; one per thread.
class MaskGenerator {
 public:
  // Decodes big photos and encodes large masks with the help of CPUs borrowed from
  // `spare`, when not null.
  MaskGenerator(std::unique_ptr<platform::segmentation::PersonSegmenter> segmenter,
                platform::system::SpareCpus* spare);
  // One whose segmenter is made from `model` (which must outlive it) by make_network().
  MaskGenerator(const platform::segmentation::PersonSegmenter& model,
                platform::system::SpareCpus* spare);

  // Makes the segmenter on the calling thread unless it has one: a worker does this first,
  // and starts on images at once while the others still make theirs. False when it cannot
  // be made (only for want of memory, the first being made): the worker then makes nothing and the
  // others, the first of which has the network made for the batch, take its jobs, so the masks are
  // those of one image after another.
  bool make_network() noexcept;

  // Decodes, segments and encodes the image at `source` into an unnamed file for
  // `destination` (in a folder held open by the caller), at the image's pixel size. A
  // source that is not a regular file or not a decodable image is passed over; any other
  // failure, a shortage of descriptors or memory for the source included, is reported,
  // not acted on, so that the caller decides in which order failures count. A message
  // names the photo by the destination's name; a destination folder that could not be
  // had fails with its own failure as the message. Only once make_network() succeeded.
  PreparedMask prepare(const std::string& source,
                       const platform::system::FolderEntry& destination) noexcept;

  // A worker with no image left to take: its CPU is lent to the others' helpers (true)
  // until it takes one again (false), so that the images still in flight finish sooner.
  void idle(bool idle);

 private:
  std::unique_ptr<platform::segmentation::PersonSegmenter> segmenter_;
  const platform::segmentation::PersonSegmenter* model_ = nullptr;
  platform::system::SpareCpus* spare_;
};

// The level the mode selects: "balanced" the faster one, every other mode the accurate one.
platform::segmentation::Quality quality_of(const std::string& mode);

// `count` generators at the level the mode selects ("balanced" the faster one, every
// other mode the accurate one). The first one's network is made here, and one that cannot
// be set up ends the process with "Vision: ..."; the others are made by make_network().
// They borrow from `spare`, which must outlive them.
std::vector<MaskGenerator> make_mask_generators(const std::string& mode, unsigned count,
                                                platform::system::SpareCpus* spare);
