// The Winograd convolution against float64 sums of the direct convolution, and the same bits
// on every path: dilations 1 to 8, maps smaller than the dilation, odd sizes, channels that
// fill no vector, pixel strides wider than the channels, the clamp and the addend.

#include "platform/segmentation/kernels/winograd_convolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

using WinogradConvolutionOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(WinogradConvolutionOnEveryPath, WinogradConvolution::kPaths);

constexpr float kInf = std::numeric_limits<float>::infinity();

struct WinogradCase {
  std::size_t height, width, channels_in, channels_out, dilation;
  std::size_t in_extra = 0, out_extra = 0;  // floats of each pixel past its channels
  bool addend = false;
  float low = 0.0f, high = kInf;
};

const WinogradCase kCases[] = {
    {8, 8, 16, 16, 1},
    {7, 9, 3, 64, 1},  // the first layer's three channels, odd sizes
    {20, 20, 32, 16, 2},
    {20, 20, 16, 16, 4},
    {20, 20, 16, 16, 8},
    {10, 10, 16, 16, 8},  // the dilation reaches past most of the map
    {5, 5, 16, 16, 8},    // and past all of it: only the centre tap reads the map
    {1, 1, 5, 7, 1},
    {1, 3, 4, 4, 2},
    {13, 11, 21, 33, 1},  // channels that fill no vector on any path
    {9, 17, 19, 48, 3},
    {12, 12, 37, 64, 1, 11, 5},  // slices of wider pixels
    {6, 7, 16, 20, 2, 0, 3, true},
    {15, 14, 24, 16, 1, 8, 0, true, -1.0f, 1.0f},
    {16, 16, 64, 64, 1, 0, 0, true, -kInf, kInf},
};

// The direct convolution in float64, and the sum of the magnitudes of its terms.
struct Reference {
  std::vector<double> value, magnitude;
};

Reference direct(const WinogradCase& c, const std::vector<float>& input, std::size_t in_stride,
                 const std::vector<float>& weights, const std::vector<float>& bias) {
  Reference ref;
  const std::size_t pixels = c.height * c.width;
  ref.value.assign(pixels * c.channels_out, 0.0);
  ref.magnitude.assign(pixels * c.channels_out, 0.0);
  const auto d = static_cast<std::ptrdiff_t>(c.dilation);
  for (std::size_t y = 0; y < c.height; ++y) {
    for (std::size_t x = 0; x < c.width; ++x) {
      for (std::size_t n = 0; n < c.channels_out; ++n) {
        double sum = bias[n], magnitude = std::fabs(bias[n]);
        for (std::ptrdiff_t i = 0; i < 3; ++i) {
          for (std::ptrdiff_t j = 0; j < 3; ++j) {
            const std::ptrdiff_t iy = static_cast<std::ptrdiff_t>(y) + (i - 1) * d;
            const std::ptrdiff_t ix = static_cast<std::ptrdiff_t>(x) + (j - 1) * d;
            if (iy < 0 || ix < 0 || iy >= static_cast<std::ptrdiff_t>(c.height) ||
                ix >= static_cast<std::ptrdiff_t>(c.width)) {
              continue;
            }
            const float* px =
                input.data() +
                (static_cast<std::size_t>(iy) * c.width + static_cast<std::size_t>(ix)) * in_stride;
            const float* w = weights.data() + ((n * 3 + static_cast<std::size_t>(i)) * 3 +
                                               static_cast<std::size_t>(j)) *
                                                  c.channels_in;
            for (std::size_t ch = 0; ch < c.channels_in; ++ch) {
              sum += static_cast<double>(px[ch]) * w[ch];
              magnitude += std::fabs(static_cast<double>(px[ch]) * w[ch]);
            }
          }
        }
        ref.value[(y * c.width + x) * c.channels_out + n] = sum;
        ref.magnitude[(y * c.width + x) * c.channels_out + n] = magnitude;
      }
    }
  }
  return ref;
}

TEST_P(WinogradConvolutionOnEveryPath, MatchesTheDirectSumsWithTheSameBitsOnEveryPath) {
  for (const WinogradCase& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.height << " x " << c.width << ", " << c.channels_in << " to "
                 << c.channels_out << ", dilation " << c.dilation << ", strides +" << c.in_extra
                 << " +" << c.out_extra << (c.addend ? ", addend" : ""));
    const std::size_t pixels = c.height * c.width;
    const std::size_t in_stride = c.channels_in + c.in_extra;
    const std::size_t out_stride = c.channels_out + c.out_extra;
    std::vector<float> input(pixels * in_stride), weights(c.channels_out * 9 * c.channels_in),
        bias(c.channels_out), addend(pixels * c.channels_out);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i) * 0.4f;
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    for (std::size_t i = 0; i < addend.size(); ++i) addend[i] = std::cos(0.91f * i) * 1.7f;
    const WinogradConvolution conv({.height = c.height,
                                    .width = c.width,
                                    .channels_in = c.channels_in,
                                    .channels_out = c.channels_out,
                                    .dilation = c.dilation},
                                   weights.data(), bias.data(), c.low, c.high);
    const StridedAddend add =
        c.addend ? StridedAddend{addend.data(), c.channels_out} : StridedAddend{};
    constexpr float kUntouched = 1234.5f;
    std::vector<float> output(pixels * out_stride + 1, kUntouched);
    std::vector<float> portable(output);
    conv.run(input.data(), in_stride, output.data(), out_stride, add, path());
    conv.run(input.data(), in_stride, portable.data(), out_stride, add,
             system::VectorPath::portable);
    ASSERT_EQ(std::memcmp(output.data(), portable.data(), output.size() * sizeof(float)), 0)
        << "not the portable path's bits";

    const Reference ref = direct(c, input, in_stride, weights, bias);
    for (std::size_t p = 0; p < pixels; ++p) {
      for (std::size_t n = 0; n < out_stride; ++n) {
        const float got = output[p * out_stride + n];
        if (n >= c.channels_out) {
          ASSERT_EQ(got, kUntouched) << "pixel " << p << " written past its channels";
          continue;
        }
        const std::size_t i = p * c.channels_out + n;
        double want = std::fmin(std::fmax(ref.value[i], c.low), c.high);
        if (c.addend) want += addend[i];
        ASSERT_NEAR(got, want, 1e-5 * (ref.magnitude[i] + std::fabs(addend[i])) + 1e-6)
            << "pixel " << p << ", channel " << n;
      }
    }
    EXPECT_EQ(output.back(), kUntouched);
  }
}

}  // namespace
}  // namespace platform::segmentation
