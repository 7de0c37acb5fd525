#pragma once

// The stretch of the segmentation engine: interpolation between the two nearest samples,
// half-pixel centres, edges clamped, in both directions. The network scores best on
// inputs shrunk this way (it was trained on such), better than on area-averaged ones.
// Each axis is stretched on its own; a size that stays is a plain copy.

#include "platform/pixels.h"

namespace platform::segmentation {

// A rectangle of pixels: columns x .. x+width-1, rows y .. y+height-1.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Stretches the `box` of `image` (which must lie inside it) to `width` x `height` and
// writes it to `out` as float RGB in [0, 1], row by row, 3 floats a pixel.
void stretch_rgb(const RgbImage& image, Box box, int width, int height, float* out);

// Stretches a float plane of in_width x in_height values to out_width x out_height.
void stretch_plane(const float* in, int in_width, int in_height, int out_width, int out_height,
                   float* out);

}  // namespace platform::segmentation
