#pragma once

// The stretch of the segmentation engine: interpolation between the two nearest samples,
// half-pixel centres, edges clamped, in both directions. The network scores best on
// inputs shrunk this way (it was trained on such), better than on area-averaged ones.
// Each axis is stretched on its own; a size that stays is a plain copy.

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/pixels.h"
#include "platform/system/cpu_features.h"

namespace platform::segmentation {

// The vector paths of the horizontal pass; every one makes the same floats.
inline constexpr system::VectorPath kResamplePaths[] = {system::VectorPath::portable,
                                                        system::VectorPath::sse2};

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

// The same stretch of a float plane a row at a time, for a map used row by row that need
// not be held whole at its output size: row(y) gives stretch_plane's row y exactly. Holds
// the source rows stretched horizontally (out_width floats each).
class PlaneStretch {
 public:
  PlaneStretch(const float* in, int in_width, int in_height, int out_width, int out_height);

  // Columns begin .. end-1 of output row y, to out[0 .. end-begin-1].
  void row(int y, int begin, int end, float* out) const;

  // An output row: w0 times the horizontally stretched row at row0, plus w1 times that at
  // row1 (offsets in floats).
  struct RowTap {
    std::size_t row0 = 0;
    std::size_t row1 = 0;
    float w0 = 0;
    float w1 = 0;
  };

 private:
  std::vector<RowTap> taps_;  // made with rows_, so declared before it
  std::unique_ptr<float[]> rows_;
};

}  // namespace platform::segmentation
