#pragma once

// The accurate level's second network, U-2-Netp: a salient-object map at 320 x 320, the
// input prepared as the network was trained, and the rule that lets it sharpen the person
// mask's edges without making other objects into people.

#include <cstddef>
#include <cstdint>

#include "platform/pixels.h"

namespace platform::segmentation {

// U-2-Netp's input, `pixels` RGB pixels of floats in [0, 1] given, in place: divided by
// their largest value, then each channel less ImageNet's mean over its deviation.
void normalise_saliency_input(float* rgb, std::size_t pixels);

// The map stretched in place to 0 .. 1 between its smallest and largest value (all zero
// when they are equal), as the network's maps are read.
void normalise_to_unit_range(float* map, std::size_t count);

// The person rule of the fusion: within `reach` pixels (Euclidean) of the person region of
// `recipe` (bytes above 127), the mask moves towards `saliency`, by 0.55 of the way on the
// people and less with the distance (0.55 (1 - d / (reach + 1)) at a whole distance d);
// elsewhere it is the recipe, so that an object away from any person is never made one.
// Both are the same size; the result is written over `recipe`.
void fuse_near_people(GreyImage& recipe, const GreyImage& saliency, int reach);

}  // namespace platform::segmentation
