// The dense convolution on every path against the sums it documents, with SAME padding and
// non-square kernels.

#include "platform/segmentation/kernels/dense_convolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

using DenseConvolutionOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(DenseConvolutionOnEveryPath, DenseConvolution::kPaths);

constexpr float kInf = std::numeric_limits<float>::infinity();

// One stride serves both axes. The output size and the padding are not stored here, because the
// test derives them from these fields.
struct DenseCase {
  std::size_t height, width, channels_in, channels_out, kernel_h, kernel_w, stride;
};

// SAME padding, the odd pixel after; rows not a multiple of the four pixels of a step,
// outputs past the sixteen of a tile, non-square kernels.
const DenseCase kDenseCases[] = {
    {4, 5, 3, 1, 4, 2, 1},
    {9, 9, 3, 16, 3, 3, 2},
    {7, 12, 5, 33, 3, 3, 1},
    {6, 6, 3, 17, 5, 5, 2},
    {2, 2, 2, 4, 3, 3, 1},
    {10, 20, 3, 16, 3, 3, 2},
    {5, 40, 3, 24, 3, 3, 1},
    {12, 27, 3, 16, 3, 3, 2},
    // Several bands of a finish, with padding above the first and none above the rest.
    {61, 64, 3, 16, 3, 3, 2},
    {40, 30, 5, 33, 3, 3, 1},
    // Rows of more than one step of sixteen pixels, the last one short.
    {9, 70, 3, 16, 3, 3, 2},
    {5, 35, 3, 17, 3, 3, 1},
};

// Each output value is recomputed by a scalar loop that takes the taps in the documented order
// with the same fused multiply-add. Rounding depends on that order, so the comparison can be
// exact, and a path that reorders its additions fails rather than passing within a tolerance.
TEST_P(DenseConvolutionOnEveryPath, MakesTheSumsItDocuments) {
  const system::VectorPath path = this->path();
  for (const DenseCase& c : kDenseCases) {
    SCOPED_TRACE(testing::Message() << c.height << " x " << c.width << " x " << c.channels_in
                                    << " to " << c.channels_out << ", kernel " << c.kernel_h
                                    << " x " << c.kernel_w << ", stride " << c.stride);
    // The output size is the input size divided by the stride, rounded up, and `before` is half
    // the padding, rounded down. With 9 pixels, kernel 3 and stride 2, out is 5 and the windows
    // span 11, so one pixel goes before. With 10 pixels the total is 1 and before is 0. The max
    // keeps the unsigned subtraction from wrapping when the windows span less than the input.
    auto axis = [&](std::size_t in, std::size_t kernel, std::size_t& out, std::size_t& before) {
      out = (in + c.stride - 1) / c.stride;
      before = (std::max((out - 1) * c.stride + kernel, in) - in) / 2;
    };
    DenseGeometry g{.in_h = c.height,
                    .in_w = c.width,
                    .channels_in = c.channels_in,
                    .channels_out = c.channels_out,
                    .kernel_h = c.kernel_h,
                    .kernel_w = c.kernel_w,
                    .stride_h = c.stride,
                    .stride_w = c.stride};
    // These calls fill in the output size and leading padding, so they must come before the
    // convolution is built from `g` and before the output is sized.
    axis(c.height, c.kernel_h, g.out_h, g.pad_top);
    axis(c.width, c.kernel_w, g.out_w, g.pad_left);
    // Weights of one output channel, which is also the distance between the weights of
    // neighbouring output channels.
    const std::size_t k_count = c.kernel_h * c.kernel_w * c.channels_in;
    std::vector<float> input(c.height * c.width * c.channels_in), weights(c.channels_out * k_count),
        bias(c.channels_out);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    // With a low bound of zero and no finite high bound, the clamp reduces to the max with zero
    // that the reference applies.
    const DenseConvolution conv(g, weights.data(), bias.data(), 0.0f, kInf);
    // The extra last element keeps its marker value unless a path writes past the end of the map,
    // which a padded tile or a full-width store could do.
    std::vector<float> output(g.out_h * g.out_w * c.channels_out + 1, 1234.5f);
    conv.run(input.data(), output.data(), path);
    for (std::size_t oy = 0; oy < g.out_h; ++oy) {
      for (std::size_t ox = 0; ox < g.out_w; ++ox) {
        for (std::size_t n = 0; n < c.channels_out; ++n) {
          float acc = bias[n];
          // `k` is not reset between rows or columns, so it walks the weights of channel n in
          // storage order: kernel row, kernel column, input channel.
          for (std::size_t ky = 0, k = 0; ky < c.kernel_h; ++ky) {
            for (std::size_t kx = 0; kx < c.kernel_w; ++kx) {
              // Both terms turn signed before the subtraction. With oy 0, ky 0 and pad_top 1 the
              // row is -1, which the test below can reject, where an unsigned result would wrap to
              // a huge index.
              const auto iy = static_cast<std::ptrdiff_t>(oy * c.stride + ky) -
                              static_cast<std::ptrdiff_t>(g.pad_top);
              const auto ix = static_cast<std::ptrdiff_t>(ox * c.stride + kx) -
                              static_cast<std::ptrdiff_t>(g.pad_left);
              const bool inside = iy >= 0 && ix >= 0 &&
                                  iy < static_cast<std::ptrdiff_t>(c.height) &&
                                  ix < static_cast<std::ptrdiff_t>(c.width);
              // Taps outside the input still pass through this loop, since `k` has to advance over
              // their weights for the later taps to stay aligned.
              for (std::size_t ch = 0; ch < c.channels_in; ++ch, ++k) {
                const float x = inside ? input[(static_cast<std::size_t>(iy) * c.width +
                                                static_cast<std::size_t>(ix)) *
                                                   c.channels_in +
                                               ch]
                                       : 0.0f;
                acc = std::fma(x, weights[n * k_count + k], acc);
              }
            }
          }
          ASSERT_EQ(output[(oy * g.out_w + ox) * c.channels_out + n], std::max(acc, 0.0f))
              << "pixel " << oy << ", " << ox << ", channel " << n;
        }
      }
    }
    EXPECT_EQ(output.back(), 1234.5f);

    // Finished with an addend, in bands of rows: the same sums, then one addition.
    std::vector<float> addend(output.size() - 1);
    for (std::size_t i = 0; i < addend.size(); ++i) addend[i] = std::cos(0.91f * i) * 1.7f;
    // Sized like `output`, so the banded run has its own marker element at the end.
    std::vector<float> added(output.size(), 1234.5f);
    conv.run(input.data(), added.data(), BandFinish{false, addend.data()}, path);
    for (std::size_t i = 0; i < addend.size(); ++i) {
      // The expected value starts from the clamped output, so the addend must come after the
      // clamp: a sum clamped to 0 with an addend of -1 has to give -1.
      ASSERT_EQ(added[i], output[i] + addend[i]) << "element " << i;
    }
    EXPECT_EQ(added.back(), 1234.5f);
  }
}

}  // namespace
}  // namespace platform::segmentation
