#pragma once

#include <string>
#include <vector>

#include "masks/mask_generator.h"

// The source and the destination of one image of a batch.
struct MaskJob {
  std::string source;
  std::string destination;
};

// Makes the masks of `jobs` with one thread per generator (the calling thread alone when
// there is one) and names them strictly in the order of `jobs`, so that the folder shows
// what one image after another would. The first fatal failure in that order ends the
// process with its message: the masks before it are named, work done ahead for later
// jobs vanishes, and no thread is left running.
void make_masks(const std::vector<MaskJob>& jobs, std::vector<MaskGenerator>& generators);
