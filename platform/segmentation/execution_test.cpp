// The host's operators (pointwise, dense, depthwise and block transposed convolutions, the
// scale per channel, the bilinear doubling) against the sums they document, on shapes at
// and past the edges of their tiles; and the execution plan of the embedded model: its
// arena never gives one place to two tensors that are needed at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/segmentation/bilinear_doubling.h"
#include "platform/segmentation/block_deconvolution.h"
#include "platform/segmentation/channel_scale.h"
#include "platform/segmentation/dense_convolution.h"
#include "platform/segmentation/depthwise_convolution.h"
#include "platform/segmentation/embedded_model.h"
#include "platform/segmentation/execution_plan.h"
#include "platform/segmentation/model_graph.h"
#include "platform/segmentation/model_reader.h"
#include "platform/segmentation/pointwise_convolution.h"

namespace platform::segmentation {
namespace {

// The kernel tests fill their maps, weights and biases from fixed formulas, run a kernel, and
// compare its output with plain scalar loops written here. Kernels that take a path run once for
// each path paths_here() returns, on the same data. Comparisons are exact, so each reference loop
// must add in the kernel's order and round where the kernel rounds. Output buffers carry one extra
// float that has to survive the run. The plan test runs no kernel: it works out from the planned
// steps when each tensor is needed, then compares the arena places of tensors whose times overlap.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The kernel paths this CPU runs, each of which must make the documented sums.
std::vector<kernels::Path> paths_here() {
  std::vector<kernels::Path> paths;
  for (const kernels::Path p :
       {kernels::Path::portable, kernels::Path::avx2, kernels::Path::avx512}) {
    // Calling a path whose instructions the CPU lacks would end the whole test program, so such a
    // path is left out instead of being reported as a failure.
    if (kernels::runs_here(p)) paths.push_back(p);
  }
  return paths;
}

const char* path_name(kernels::Path path) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a path is added; the return after the switch serves values outside the enumeration.
  switch (path) {
    case kernels::Path::portable:
      return "portable";
    case kernels::Path::avx2:
      return "AVX2";
    case kernels::Path::avx512:
      return "AVX-512";
  }
  return "?";
}

// One shape and its clamp; an infinite bound leaves that side open.
struct PointwiseCase {
  std::size_t pixels, channels_in, channels_out;
  float low, high;
};

// Around the four, eight and sixteen pixels of a step, the sixteen outputs of a tile and
// the two tiles of a step, and the clamps.
const PointwiseCase kPointwiseCases[] = {
    {1, 1, 1, -kInf, kInf}, {3, 5, 7, -kInf, kInf},   {4, 16, 16, 0, kInf},
    {5, 16, 17, 0, 6},      {8, 24, 15, -kInf, kInf}, {9, 128, 24, 0, kInf},
    {7, 24, 88, -1, 1},     {6, 3, 32, -kInf, kInf},  {13, 96, 33, 0, kInf},
    {19, 16, 40, 0, kInf},  {16, 24, 4, -kInf, kInf}, {25, 72, 128, 0, 6},
    {37, 16, 16, 0, kInf},  {20, 16, 5, -1, 1},
};

TEST(PointwiseConvolution, MakesTheSumsItDocuments) {
  for (const PointwiseCase& c : kPointwiseCases) {
    SCOPED_TRACE(testing::Message() << c.pixels << " pixels, " << c.channels_in << " to "
                                    << c.channels_out << " channels");
    // Maps hold the channels of a pixel side by side. The weights hold one row of channels_in
    // values for each output channel, so weight k of output n is at n * channels_in + k.
    std::vector<float> input(c.pixels * c.channels_in), weights(c.channels_out * c.channels_in),
        bias(c.channels_out);
    // Sines scaled to between -3 and 3 give inputs of both signs, so sums can fall on either side
    // of a clamp, and fixed formulas make a failure repeat exactly.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    // The path is an argument of the run, not of the constructor, so this one object and its copy
    // of nothing but these arguments serves all the paths below.
    const PointwiseConvolution conv(c.channels_in, c.channels_out, weights.data(), bias.data(),
                                    c.low, c.high);
    for (const kernels::Path path : paths_here()) {
      SCOPED_TRACE(path_name(path));
      // A guard value after the output shows a store past its end.
      std::vector<float> output(c.pixels * c.channels_out + 1, 1234.5f);
      conv.run(input.data(), output.data(), c.pixels, path);
      for (std::size_t p = 0; p < c.pixels; ++p) {
        for (std::size_t n = 0; n < c.channels_out; ++n) {
          // The sum starts from the bias and takes one fused multiply-add per input channel, in
          // ascending order. Adding the bias last, or rounding the product on its own, could
          // change the last bit and fail the exact comparison.
          float acc = bias[n];
          for (std::size_t k = 0; k < c.channels_in; ++k) {
            acc = std::fma(input[p * c.channels_in + k], weights[n * c.channels_in + k], acc);
          }
          // The clamp applies once, to the finished sum: with bounds 0 and 6, a sum of -0.4
          // becomes 0 and one of 7.2 becomes 6. ASSERT stops at the first difference, so a wrong
          // kernel does not report thousands of values.
          ASSERT_EQ(output[p * c.channels_out + n], std::min(std::max(acc, c.low), c.high))
              << "pixel " << p << ", channel " << n;
        }
      }
      EXPECT_EQ(output.back(), 1234.5f);
    }
  }
}

// Maps, kernels and strides are square here: size, kernel and stride each hold for both axes.
struct DepthwiseCase {
  std::size_t size, channels, kernel, stride;
  float low, high;
};

// SAME padding; sizes and channels at and past the four, eight and sixteen pixels and the
// eight, sixteen and 32 channels of a step.
const DepthwiseCase kDepthwiseCases[] = {
    {1, 8, 3, 1, -kInf, kInf}, {4, 8, 3, 1, 0, kInf},       {5, 16, 3, 2, 0, 6},
    {9, 24, 5, 2, -1, 1},      {11, 12, 3, 1, -kInf, kInf}, {8, 16, 5, 1, 0, kInf},
    {7, 8, 3, 2, -kInf, kInf}, {6, 4, 3, 1, 0, kInf},       {21, 24, 3, 1, 0, kInf},
    {20, 40, 5, 1, 0, 6},      {23, 72, 3, 2, -kInf, kInf}, {30, 16, 5, 2, 0, kInf},
    {40, 16, 3, 1, 0, kInf},   {41, 8, 3, 2, -1, 1},        {36, 12, 5, 1, -kInf, kInf},
    {18, 64, 5, 1, 0, 6},      {17, 88, 3, 1, -kInf, kInf},
};

TEST(DepthwiseConvolution, MakesTheSumsItDocuments) {
  for (const DepthwiseCase& c : kDepthwiseCases) {
    SCOPED_TRACE(testing::Message() << c.size << " x " << c.size << " x " << c.channels
                                    << ", kernel " << c.kernel << ", stride " << c.stride);
    // The output size is size / stride rounded up: size 5 at stride 2 gives (5 + 2 - 1) / 2 = 3.
    const std::size_t out = (c.size + c.stride - 1) / c.stride;
    // Total padding is what the windows span beyond the map: size 5, kernel 3, stride 2 span (3 -
    // 1) * 2 + 3 = 7, so 2. Taking the maximum first keeps the unsigned subtraction from wrapping
    // when the span is shorter than the map, which a kernel smaller than its stride can cause.
    const std::size_t total =
        std::max<std::size_t>((out - 1) * c.stride + c.kernel, c.size) - c.size;
    // Halving rounds down, so an odd total leaves its extra pixel after the map. Size 30 with
    // kernel 5 and stride 2 spans 33, a total of 3: one pixel before and two after. Only the
    // padding before is passed on; the rest follows from the output size.
    const DepthwiseGeometry g{.in_h = c.size,
                              .in_w = c.size,
                              .out_h = out,
                              .out_w = out,
                              .channels = c.channels,
                              .kernel_h = c.kernel,
                              .kernel_w = c.kernel,
                              .stride_h = c.stride,
                              .stride_w = c.stride,
                              .pad_top = total / 2,
                              .pad_left = total / 2};
    std::vector<float> input(c.size * c.size * c.channels),
        weights(c.kernel * c.kernel * c.channels), bias(c.channels);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    const DepthwiseConvolution conv(g, weights.data(), bias.data(), c.low, c.high);
    for (const kernels::Path path : paths_here()) {
      SCOPED_TRACE(path_name(path));
      std::vector<float> output(out * out * c.channels + 1, 1234.5f);
      conv.run(input.data(), output.data(), path);
      for (std::size_t oy = 0; oy < out; ++oy) {
        for (std::size_t ox = 0; ox < out; ++ox) {
          for (std::size_t ch = 0; ch < c.channels; ++ch) {
            float acc = bias[ch];
            // Columns are the outer loop and rows the inner one, unlike in the dense test below.
            // The order decides how the partial sums round, so swapping the loops could break the
            // exact match even though the terms are the same.
            for (std::size_t kx = 0; kx < c.kernel; ++kx) {
              for (std::size_t ky = 0; ky < c.kernel; ++ky) {
                // Both sides become signed before the subtraction: output row 0, kernel row 0 and
                // a padding of 1 give -1, which in an unsigned type would wrap to a huge row.
                const auto iy = static_cast<std::ptrdiff_t>(oy * c.stride + ky) -
                                static_cast<std::ptrdiff_t>(g.pad_top);
                const auto ix = static_cast<std::ptrdiff_t>(ox * c.stride + kx) -
                                static_cast<std::ptrdiff_t>(g.pad_left);
                const bool inside = iy >= 0 && ix >= 0 &&
                                    iy < static_cast<std::ptrdiff_t>(c.size) &&
                                    ix < static_cast<std::ptrdiff_t>(c.size);
                // A tap outside the map counts as zero. The position is cast back to unsigned and
                // used as an index only once inside has been established.
                const float x = inside ? input[(static_cast<std::size_t>(iy) * c.size +
                                                static_cast<std::size_t>(ix)) *
                                                   c.channels +
                                               ch]
                                       : 0.0f;
                // The weights lie by kernel row, kernel column, then channel. With a 3 x 3 kernel
                // and 8 channels, row 1, column 2, channel 3 is at (1 * 3 + 2) * 8 + 3 = 43.
                acc = std::fma(x, weights[(ky * c.kernel + kx) * c.channels + ch], acc);
              }
            }
            ASSERT_EQ(output[(oy * out + ox) * c.channels + ch],
                      std::min(std::max(acc, c.low), c.high))
                << "pixel " << oy << ", " << ox << ", channel " << ch;
          }
        }
      }
      EXPECT_EQ(output.back(), 1234.5f);
    }
  }
}

// The kernel may differ between the axes, but one stride serves both.
struct DenseCase {
  std::size_t height, width, channels_in, channels_out, kernel_h, kernel_w, stride;
};

// SAME padding, the odd pixel after; rows not a multiple of the four pixels of a step,
// outputs past the sixteen of a tile, non-square kernels.
const DenseCase kDenseCases[] = {
    {4, 5, 3, 1, 4, 2, 1},   {9, 9, 3, 16, 3, 3, 2},   {7, 12, 5, 33, 3, 3, 1},
    {6, 6, 3, 17, 5, 5, 2},  {2, 2, 2, 4, 3, 3, 1},    {10, 20, 3, 16, 3, 3, 2},
    {5, 40, 3, 24, 3, 3, 1}, {12, 27, 3, 16, 3, 3, 2},
};

TEST(DenseConvolution, MakesTheSumsItDocuments) {
  for (const DenseCase& c : kDenseCases) {
    SCOPED_TRACE(testing::Message() << c.height << " x " << c.width << " x " << c.channels_in
                                    << " to " << c.channels_out << ", kernel " << c.kernel_h
                                    << " x " << c.kernel_w << ", stride " << c.stride);
    // Works out one axis: the output size rounded up, and the padding before it rounded down. For
    // the first case, height 4 with kernel 4 needs 3 rows of padding, 1 of them before; width 5
    // with kernel 2 needs 1 column and puts none before.
    auto axis = [&](std::size_t in, std::size_t kernel, std::size_t& out, std::size_t& before) {
      out = (in + c.stride - 1) / c.stride;
      before = (std::max((out - 1) * c.stride + kernel, in) - in) / 2;
    };
    // The output sizes and paddings are not named here; the two calls of axis fill them in, and
    // must do so before the geometry reaches the constructor.
    DenseGeometry g{.in_h = c.height,
                    .in_w = c.width,
                    .channels_in = c.channels_in,
                    .channels_out = c.channels_out,
                    .kernel_h = c.kernel_h,
                    .kernel_w = c.kernel_w,
                    .stride_h = c.stride,
                    .stride_w = c.stride};
    axis(c.height, c.kernel_h, g.out_h, g.pad_top);
    axis(c.width, c.kernel_w, g.out_w, g.pad_left);
    // Weights per output channel: a 4 x 2 kernel over 3 input channels has 24, so the weights of
    // output n start at n * 24.
    const std::size_t k_count = c.kernel_h * c.kernel_w * c.channels_in;
    std::vector<float> input(c.height * c.width * c.channels_in), weights(c.channels_out * k_count),
        bias(c.channels_out);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    const DenseConvolution conv(g, weights.data(), bias.data(), 0.0f, kInf);
    for (const kernels::Path path : paths_here()) {
      SCOPED_TRACE(path_name(path));
      std::vector<float> output(g.out_h * g.out_w * c.channels_out + 1, 1234.5f);
      conv.run(input.data(), output.data(), path);
      for (std::size_t oy = 0; oy < g.out_h; ++oy) {
        for (std::size_t ox = 0; ox < g.out_w; ++ox) {
          for (std::size_t n = 0; n < c.channels_out; ++n) {
            float acc = bias[n];
            // k is not reset per row or column: it walks the weights of one output in kernel row,
            // kernel column, input channel order, which is also the order of the additions.
            for (std::size_t ky = 0, k = 0; ky < c.kernel_h; ++ky) {
              for (std::size_t kx = 0; kx < c.kernel_w; ++kx) {
                const auto iy = static_cast<std::ptrdiff_t>(oy * c.stride + ky) -
                                static_cast<std::ptrdiff_t>(g.pad_top);
                const auto ix = static_cast<std::ptrdiff_t>(ox * c.stride + kx) -
                                static_cast<std::ptrdiff_t>(g.pad_left);
                const bool inside = iy >= 0 && ix >= 0 &&
                                    iy < static_cast<std::ptrdiff_t>(c.height) &&
                                    ix < static_cast<std::ptrdiff_t>(c.width);
                // The loop runs for padded positions too, with x at zero, because k has to advance
                // past their weights. Skipping those positions would pair every later input with
                // the wrong weight.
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
            // Every case here uses the clamp from 0 to infinity, so the lower bound alone is
            // applied.
            ASSERT_EQ(output[(oy * g.out_w + ox) * c.channels_out + n], std::max(acc, 0.0f))
                << "pixel " << oy << ", " << ox << ", channel " << n;
          }
        }
      }
      EXPECT_EQ(output.back(), 1234.5f);
    }
  }
}

TEST(ChannelScale, EachChannelByItsOwnFactorClamped) {
  const std::vector<float> input = {1, 2, 3, -4, 5, 6};  // two pixels of three channels
  const std::vector<float> scale = {2, -1, 0.5f};
  for (const kernels::Path path : paths_here()) {
    SCOPED_TRACE(path_name(path));
    // Six values and the guard, which the comparison below checks along with them.
    std::vector<float> output(7, 1234.5f);
    scale_channels(input.data(), scale.data(), output.data(), 2, 3, -kInf, 2.5f, path);
    // The factors start again at each pixel: the second one gives -4 * 2 = -8, 5 * -1 = -5 and 6 *
    // 0.5 = 3, which the upper bound cuts to 2.5. The lower bound is open, so -8 stays.
    EXPECT_EQ(output, (std::vector<float>{2, -2, 1.5f, -8, -5, 2.5f, 1234.5f}));
  }
  // Rows of vectors and of parts of vectors, each product rounded once.
  for (const std::size_t channels : {16, 24, 40, 128}) {
    SCOPED_TRACE(channels);
    const std::size_t pixels = 9;
    std::vector<float> map(pixels * channels), factors(channels);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < channels; ++i) factors[i] = std::cos(1.3f * i);
    for (const kernels::Path path : paths_here()) {
      SCOPED_TRACE(path_name(path));
      std::vector<float> output(map.size() + 1, 1234.5f);
      scale_channels(map.data(), factors.data(), output.data(), pixels, channels, 0, 6, path);
      for (std::size_t i = 0; i < map.size(); ++i) {
        // The index modulo the channel count picks the factor: with 24 channels, value 50 is
        // channel 2 of pixel 2. The product is rounded to float before it is clamped to 0 and 6.
        ASSERT_EQ(output[i], std::min(std::max(map[i] * factors[i % channels], 0.0f), 6.0f)) << i;
      }
      EXPECT_EQ(output.back(), 1234.5f);
    }
  }
}

// The doubled map against half-pixel sampling, along the row, then between the rows.
TEST(BilinearDoubling, SamplesHalfPixelCentresAlongRowsThenBetweenThem) {
  // Height, width and channels. In the 1 x 1 map all taps fall on the only pixel; the single
  // column of the third case does the same for one axis.
  const std::size_t cases[][3] = {{1, 1, 3}, {3, 5, 7}, {2, 1, 8}, {4, 4, 16}};
  for (const auto& [height, width, channels] : cases) {
    SCOPED_TRACE(testing::Message() << height << " x " << width << " x " << channels);
    std::vector<float> input(height * width * channels);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    // Both axes double, so the output has four times the values of the input, plus the guard.
    std::vector<float> output(4 * input.size() + 1, 1234.5f);
    double_bilinear(input.data(), output.data(), height, width, channels);
    // Output o samples (o + 0.5) / 2 - 0.5, the taps clamped to the map.
    auto taps = [](std::size_t o, std::size_t size, std::size_t& first, std::size_t& second) {
      // Output 3 samples 3.5 / 2 - 0.5 = 1.25: taps 1 and 2, with weight 0.25 on the second.
      // Output 0 samples -0.25: below is -1, both taps become 0 and the weight 0.75 has no effect,
      // since the two values are equal.
      const float at = (static_cast<float>(o) + 0.5f) / 2 - 0.5f;
      const float below = std::floor(at);
      // The maximum comes before the cast because converting a negative float to an unsigned type
      // is undefined. In the next line below + 1 is at least 0, so only the far edge needs a bound
      // there.
      first = static_cast<std::size_t>(std::max(below, 0.0f));
      second = std::min(static_cast<std::size_t>(below + 1), size - 1);
      return at - below;
    };
    for (std::size_t y = 0; y < 2 * height; ++y) {
      std::size_t y0, y1, x0, x1;
      const float b = taps(y, height, y0, y1);
      for (std::size_t x = 0; x < 2 * width; ++x) {
        const float a = taps(x, width, x0, x1);
        for (std::size_t c = 0; c < channels; ++c) {
          auto at = [&](std::size_t yy, std::size_t xx) {
            return input[(yy * width + xx) * channels + c];
          };
          // Each step rounded on its own.
          volatile float top_step = (at(y0, x1) - at(y0, x0)) * a;
          // Reading the product back from a volatile keeps the compiler from fusing it with this
          // addition, which would round once instead of twice. For values 2 and 6 at weight 0.25
          // the step is 1 and the result 3.
          const float top = at(y0, x0) + top_step;
          volatile float bottom_step = (at(y1, x1) - at(y1, x0)) * a;
          const float bottom = at(y1, x0) + bottom_step;
          // The row weight is applied last, between two values already interpolated along their
          // rows. Interpolating between the rows first is equal in exact arithmetic but may round
          // differently.
          volatile float step = (bottom - top) * b;
          ASSERT_EQ(output[(y * 2 * width + x) * channels + c], top + step)
              << y << ", " << x << ", " << c;
        }
      }
    }
    EXPECT_EQ(output.back(), 1234.5f);
  }
}

// The block is both the kernel and the stride, so a map of height x width grows to height *
// block_h by width * block_w.
struct BlockCase {
  std::size_t height, width, channels_in, channels_out, block_h, block_w;
};

// Rows longer than the pixels converted at a time, blocks not square, several outputs.
// And a mask doubled in size, whose rows go sixteen pixels at a time: channels past a
// vector of sixteen, rows past a multiple of sixteen pixels.
const BlockCase kBlockCases[] = {
    {3, 70, 16, 1, 2, 2}, {2, 3, 5, 3, 2, 2},   {4, 2, 8, 2, 3, 2},  {1, 1, 1, 1, 1, 1},
    {2, 16, 16, 1, 2, 2}, {3, 40, 20, 1, 2, 2}, {2, 35, 7, 1, 1, 2}, {2, 48, 33, 1, 2, 2},
};

TEST(BlockDeconvolution, EveryPixelWritesItsOwnBlock) {
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(testing::Message()
                 << c.height << " x " << c.width << " x " << c.channels_in << " to "
                 << c.channels_out << ", block " << c.block_h << " x " << c.block_w);
    // The weights lie by output channel, block row, block column, then input channel.
    std::vector<float> input(c.height * c.width * c.channels_in),
        weights(c.channels_out * c.block_h * c.block_w * c.channels_in), bias(c.channels_out);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    const BlockDeconvolution deconv(
        {c.height, c.width, c.channels_in, c.channels_out, c.block_h, c.block_w}, weights.data(),
        bias.data());
    const std::size_t out_w = c.width * c.block_w;
    for (const kernels::Path path : paths_here()) {
      SCOPED_TRACE(path_name(path));
      std::vector<float> output(c.height * c.block_h * out_w * c.channels_out + 1, 1234.5f);
      deconv.run(input.data(), output.data(), path);
      for (std::size_t y = 0; y < c.height * c.block_h; ++y) {
        for (std::size_t x = 0; x < out_w; ++x) {
          for (std::size_t o = 0; o < c.channels_out; ++o) {
            // From the bias, one fused multiply-add per input channel in order.
            const float* in =
                input.data() + ((y / c.block_h) * c.width + x / c.block_w) * c.channels_in;
            // Division finds the input pixel and the remainder the place in its block. With 2 x 2
            // blocks, output row 5, column 3 comes from input row 2, column 1, at block row 1,
            // column 1; for output channel 0 that is weight row (0 * 2 + 1) * 2 + 1 = 3. Blocks do
            // not overlap, so one input pixel makes the whole sum.
            const float* w =
                weights.data() +
                ((o * c.block_h + y % c.block_h) * c.block_w + x % c.block_w) * c.channels_in;
            float acc = bias[o];
            for (std::size_t k = 0; k < c.channels_in; ++k) acc = std::fma(in[k], w[k], acc);
            // The constructor takes no clamp, so the sum is compared as it stands.
            ASSERT_EQ(output[(y * out_w + x) * c.channels_out + o], acc) << y << ", " << x;
          }
        }
      }
      EXPECT_EQ(output.back(), 1234.5f);
    }
  }
}

TEST(ExecutionPlan, TensorsNeededAtOnceNeverShareTheArena) {
  auto graph = read_model(embedded_model());
  // The graph is dereferenced from here on, so a failed read has to end the test now, with the
  // reader's error as its message.
  ASSERT_TRUE(graph) << graph.error();
  const ExecutionPlan plan = plan_execution(*graph);
  // The RELUs after a convolution are gone, and every 1 x 1 convolution runs on the host.
  // So do the other convolutions, the products by a factor per channel, and the depthwise ones,
  // whose channels are all multiples of 8.
  std::size_t relus = 0, host = 0, expected = 0;
  // The comparison counts as 0 or 1, so this adds up the RELU steps the plan still holds.
  for (const Operator& op : plan.steps) relus += op.kind == OperatorKind::relu;
  for (const Unit& unit : plan.units) host += unit.host;
  // The expected number comes from the graph as read, not from the plan, so an operator of these
  // kinds that the plan failed to give to the host shows up as a difference.
  for (const Operator& op : graph->operators) {
    // Every MUL scales a map by a factor per channel, every resize doubles a map, and the
    // transposed convolution's kernel is its stride.
    expected += op.kind == OperatorKind::conv_2d || op.kind == OperatorKind::depthwise_conv_2d ||
                op.kind == OperatorKind::multiply || op.kind == OperatorKind::resize_bilinear ||
                op.kind == OperatorKind::transpose_conv_bias;
  }
  EXPECT_EQ(relus, 0u);
  EXPECT_EQ(host, expected);
  // The equality above would also hold with nothing on either side; this bound rules that out.
  EXPECT_GT(host, 50u);

  const std::size_t n = graph->tensors.size(), last = plan.steps.size();
  // Each tensor gets an inclusive range of steps. It starts out empty, with begin at last + 1 and
  // end at 0, and a begin still past last later marks a tensor that was never seen.
  std::vector<std::size_t> begin(n, last + 1), end(n, 0);
  // Widens the range of a tensor to take in a step: seen at steps 3, 5 and 9, it ends up as 3 to
  // 9.
  auto live = [&](int t, std::size_t step) {
    const auto i = static_cast<std::size_t>(t);
    // A negative index names no tensor, and a tensor with data of its own is a constant; neither
    // is held to a place in the arena.
    if (t < 0 || !graph->tensors[i].data.empty()) return;
    begin[i] = std::min(begin[i], step);
    end[i] = std::max(end[i], step);
  };
  // Marking both ends makes these tensors live for the whole run, so no other live tensor may
  // overlap them, even after the last step that uses them.
  for (const int t : {graph->input, graph->output, graph->logits}) {
    live(t, 0);
    live(t, last);
  }
  for (std::size_t s = 0; s < last; ++s) {
    // Inputs and output are marked at the same step, so an output laid over an input of its own
    // step counts as a clash.
    for (const int in : plan.steps[s].inputs) live(in, s);
    live(plan.steps[s].output, s);
  }
  std::size_t total = 0;
  for (std::size_t a = 0; a < n; ++a) {
    if (begin[a] > last) continue;
    // A tensor that is needed must have a place, and this has to be known before the offset is
    // used in the sums below.
    ASSERT_NE(plan.offsets[a], kNowhere) << a;
    const std::size_t size_a = element_count(graph->tensors[a].shape);
    total += size_a;
    ASSERT_LE(plan.offsets[a] + size_a, plan.arena_floats) << a;
    // Taking only b below a visits each pair once and never compares a tensor with itself.
    for (std::size_t b = 0; b < a; ++b) {
      // Ranges that share even one step overlap: 3 to 9 and 9 to 12 are compared, while 3 to 9 and
      // 10 to 12 are skipped and may use the same place.
      if (begin[b] > last || begin[a] > end[b] || begin[b] > end[a]) continue;
      const std::size_t size_b = element_count(graph->tensors[b].shape);
      // Either tensor may come first, and they may touch: 100 floats at offset 0 and a neighbour
      // at offset 100 are apart. EXPECT lets the loop go on, so every clashing pair is listed.
      EXPECT_TRUE(plan.offsets[a] + size_a <= plan.offsets[b] ||
                  plan.offsets[b] + size_b <= plan.offsets[a])
          << "tensors " << a << " and " << b;
    }
  }
  // Shared: far less than every tensor side by side.
  EXPECT_LT(plan.arena_floats, total / 2);
}

}  // namespace
}  // namespace platform::segmentation
