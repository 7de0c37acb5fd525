#pragma once

#include <string>
#include <vector>

#include "masks/mask_generator.h"

// The source and the destination of one image of a batch.
struct MaskJob {
  std::string source;
  platform::system::FolderEntry destination;
};

// Makes the masks of `jobs` with one thread per generator and names them strictly in the
// order of `jobs` on the calling thread, so that the folder shows what one image after
// another would. A lone generator runs on the calling thread itself unless
// `room_for_a_thread`; where fewer threads can be made than there are generators, those
// made take every job, and with none the calling thread does. The first fatal failure in job
// order ends the process with its message: the masks before it are named, work done
// ahead for later jobs vanishes, and no thread is left running.
void make_masks(const std::vector<MaskJob>& jobs, std::vector<MaskGenerator>& generators,
                bool room_for_a_thread);
