// The Winograd convolution against the sums it documents, bit for bit, on every path, and
// against float64 sums of the direct convolution: dilations 1 to 8, maps smaller than the dilation,
// odd sizes, channels that fill no vector, pixel strides wider than the channels, the clamp and the
// addend; and the input in channel segments of their own maps, the same bits as the joined map.

#include "platform/segmentation/kernels/winograd_convolution.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  // In the row with 11 and 5 here, 37 channels in lie at a stride of 48 floats and 64 channels out
  // at a stride of 69.
  std::size_t in_extra = 0, out_extra = 0;  // floats of each pixel past its channels
  bool addend = false;
  float low = 0.0f, high = kInf;
};

// A row that stops early keeps the defaults: packed pixels, no addend and the clamp [0, inf),
// which is a plain relu. Only the last two rows set a clamp of their own, and the last one clamps
// nothing.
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
  // Both are packed, channel n of pixel p at p * channels_out + n, whatever the strides of the
  // maps under test. The value is taken before the clamp and the addend, which the test applies
  // itself.
  std::vector<double> value, magnitude;
};

Reference direct(const WinogradCase& c, const std::vector<float>& input, std::size_t in_stride,
                 const std::vector<float>& weights, const std::vector<float>& bias) {
  Reference ref;
  const std::size_t pixels = c.height * c.width;
  ref.value.assign(pixels * c.channels_out, 0.0);
  ref.magnitude.assign(pixels * c.channels_out, 0.0);
  // Signed, because (i - 1) * d goes below zero at the top and left edges and the range test has
  // to see that.
  const auto d = static_cast<std::ptrdiff_t>(c.dilation);
  for (std::size_t y = 0; y < c.height; ++y) {
    for (std::size_t x = 0; x < c.width; ++x) {
      for (std::size_t n = 0; n < c.channels_out; ++n) {
        double sum = bias[n], magnitude = std::fabs(bias[n]);
        for (std::ptrdiff_t i = 0; i < 3; ++i) {
          for (std::ptrdiff_t j = 0; j < 3; ++j) {
            const std::ptrdiff_t iy = static_cast<std::ptrdiff_t>(y) + (i - 1) * d;
            const std::ptrdiff_t ix = static_cast<std::ptrdiff_t>(x) + (j - 1) * d;
            // A tap outside the map reads zero, so skipping it adds the same as reading it. In a 5
            // x 5 map with dilation 8 only i = j = 1 passes.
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

// One output as the header documents its sums, scalar, in float: its tile's inputs d pixels
// apart, B^T x B, the sums over the input channels, A^T m A, the bias, the clamp, the addend.
float documented_output(const WinogradCase& c, const std::vector<float>& input,
                        std::size_t in_stride, const std::vector<float>& weights,
                        const std::vector<float>& bias, const float* addend, std::size_t y,
                        std::size_t x, std::size_t n) {
  const std::size_t d = c.dilation;
  // The tile's first output row and column. A block of 2d rows holds d interleaved tiles, one for
  // each remainder of y by d. With d = 2, y = 7 gives 7 / 4 * 4 + 7 % 2 = 5, and i = (7 - 5) / 2 =
  // 1: that tile makes rows 5 and 7.
  const std::size_t y0 = y / (2 * d) * 2 * d + y % d, x0 = x / (2 * d) * 2 * d + x % d;
  const std::size_t i = (y - y0) / d, j = (x - x0) / d;
  // Doing rows before columns would give the same value in exact arithmetic but may round
  // differently, and the test compares exactly.
  const auto columns_then_rows = [](float(&v)[4][4], auto combine) {
    for (std::size_t b = 0; b < 4; ++b) {
      float column[4] = {v[0][b], v[1][b], v[2][b], v[3][b]};
      combine(column);
      for (std::size_t a = 0; a < 4; ++a) v[a][b] = column[a];
    }
    for (auto& row : v) combine(row);
  };
  const auto input_step = [](float(&v)[4]) {
    // All four results come from the old values, so they are built aside and copied back
    // afterwards.
    const float r[4] = {v[0] - v[2], v[1] + v[2], v[2] - v[1], v[1] - v[3]};
    std::copy_n(r, 4, v);
  };
  // G of the weight transform G g G^T. Its entries are 0, 1 and +-0.5, so multiplying a float
  // weight by two of them is exact in double, and only the sum can round before the cast to float.
  constexpr double kG[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  float m[4][4] = {};
  for (std::size_t ch = 0; ch < c.channels_in; ++ch) {
    float v[4][4];
    for (std::size_t a = 0; a < 4; ++a) {
      for (std::size_t b = 0; b < 4; ++b) {
        // A tile reads rows y0 - d, y0, y0 + d and y0 + 2d. Keeping the coordinate d too large
        // avoids an unsigned wrap: with d = 2, y0 = 0 and a = 0, iy is 0, less than d, so the row
        // is above the map and reads zero.
        const std::size_t iy = y0 + a * d, ix = x0 + b * d;  // plus d
        const bool inside = iy >= d && ix >= d && iy - d < c.height && ix - d < c.width;
        v[a][b] = inside ? input[((iy - d) * c.width + (ix - d)) * in_stride + ch] : 0.0f;
      }
    }
    columns_then_rows(v, input_step);
    for (std::size_t a = 0; a < 4; ++a) {
      for (std::size_t b = 0; b < 4; ++b) {
        double u = 0;
        for (std::size_t ky = 0; ky < 3; ++ky) {
          for (std::size_t kx = 0; kx < 3; ++kx) {
            u += kG[a][ky] * weights[((n * 3 + ky) * 3 + kx) * c.channels_in + ch] * kG[b][kx];
          }
        }
        // Product and sum are two statements, each rounded to float. A fused multiply-add would
        // round once and could give other bits.
        const float product = v[a][b] * static_cast<float>(u);
        m[a][b] = m[a][b] + product;
      }
    }
  }
  // Only the row step for the wanted output is needed later, but it reads all four columns, so the
  // column step runs over each b.
  float s[2][4];
  for (std::size_t b = 0; b < 4; ++b) {
    const float first = m[0][b] + m[1][b], second = m[1][b] - m[2][b];
    s[0][b] = first + m[2][b];
    s[1][b] = second - m[3][b];
  }
  // The row step on row i of s: j = 0 takes the first of its two results, j = 1 the second, with
  // the additions grouped as in the column step.
  const float first = s[i][0] + s[i][1], second = s[i][1] - s[i][2];
  float out = (j == 0 ? first + s[i][2] : second - s[i][3]) + bias[n];
  // The clamp comes before the addend, so the final output may leave [low, high]: with a clamp to
  // [-1, 1], an addend of 1.7 can give 2.7.
  out = std::min(std::max(out, c.low), c.high);
  if (addend) out = out + addend[(y * c.width + x) * c.channels_out + n];
  return out;
}

// Four comparisons for each case: bits against the portable path, exact values against the scalar
// sums, nearness to the direct convolution, and bits again with the input cut into segments. The
// first three judge the same output, which then serves as the expected result of the last.
TEST_P(WinogradConvolutionOnEveryPath, MakesTheSumsItDocumentsNearTheDirectOnes) {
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
    // Exactly representable in float, so the equality tests on it hold wherever nothing was
    // written.
    constexpr float kUntouched = 1234.5f;
    // One float more than the map needs, to show a write past the last pixel.
    std::vector<float> output(pixels * out_stride + 1, kUntouched);
    std::vector<float> portable(output);
    conv.run(input.data(), in_stride, output.data(), out_stride, add, path());
    conv.run(input.data(), in_stride, portable.data(), out_stride, add,
             system::VectorPath::portable);
    // The comparison runs over the whole buffer, gaps between pixels and the last float included.
    // Unlike ==, it also tells -0 from +0.
    ASSERT_EQ(std::memcmp(output.data(), portable.data(), output.size() * sizeof(float)), 0)
        << "not the portable path's bits";

    for (std::size_t p = 0; p < pixels; ++p) {
      for (std::size_t n = 0; n < c.channels_out; ++n) {
        ASSERT_EQ(output[p * out_stride + n], documented_output(c, input, in_stride, weights, bias,
                                                                c.addend ? addend.data() : nullptr,
                                                                p / c.width, p % c.width, n))
            << "pixel " << p << ", channel " << n << ": not the documented sums";
      }
    }

    const Reference ref = direct(c, input, in_stride, weights, bias);
    for (std::size_t p = 0; p < pixels; ++p) {
      for (std::size_t n = 0; n < out_stride; ++n) {
        const float got = output[p * out_stride + n];
        // The floats between a pixel's channels and the next pixel belong to the caller and must
        // keep their fill.
        if (n >= c.channels_out) {
          ASSERT_EQ(got, kUntouched) << "pixel " << p << " written past its channels";
          continue;
        }
        const std::size_t i = p * c.channels_out + n;
        // The reference goes through the same order as the kernel: clamp first, then addend.
        double want = std::fmin(std::fmax(ref.value[i], c.low), c.high);
        if (c.addend) want += addend[i];
        // The bound grows with the size of the terms, since cancellation can leave a small output
        // from large ones. A magnitude of 50 and an addend of 1 allow 5.1e-4 + 1e-6.
        ASSERT_NEAR(got, want, 1e-5 * (ref.magnitude[i] + std::fabs(addend[i])) + 1e-6)
            << "pixel " << p << ", channel " << n;
      }
    }
    EXPECT_EQ(output.back(), kUntouched);

    // The same input cut into segments, each in a map of its own with wider pixels: halves
    // (U-2-Netp's 64 + 64), and cuts that leave tails of no vector.
    const std::vector<std::vector<std::size_t>> cuts = {
        {c.channels_in / 2, c.channels_in - c.channels_in / 2},
        {1, c.channels_in / 3, c.channels_in - 1 - c.channels_in / 3}};
    for (const std::vector<std::size_t>& cut : cuts) {
      // A segment of no channels is not tried. With 16 channels the cuts are 8 + 8 and 1 + 5 + 10;
      // an input of 2 channels would make the second cut 1 + 0 + 1 and skip it.
      if (std::find(cut.begin(), cut.end(), std::size_t{0}) != cut.end()) continue;
      std::vector<std::vector<float>> maps;
      std::vector<ChannelSegment> segments;
      std::size_t first = 0;
      for (const std::size_t channels : cut) {
        const std::size_t stride = channels + 3;
        // The three spare floats of each pixel stay at -7, so a path that took them for channels
        // would change the sums. The reference is used only until the next emplace_back, which may
        // move the vectors.
        std::vector<float>& map = maps.emplace_back(pixels * stride, -7.0f);
        for (std::size_t p = 0; p < pixels; ++p) {
          std::copy_n(input.data() + p * in_stride + first, channels, map.data() + p * stride);
        }
        first += channels;
      }
      for (std::size_t i = 0; i < cut.size(); ++i) {
        segments.push_back({maps[i].data(), cut[i] + 3, cut[i]});
      }
      // Filled like the first output, so that the gaps compare equal too.
      std::vector<float> joined(output.size(), kUntouched);
      conv.run(segments, joined.data(), out_stride, add, path());
      ASSERT_EQ(std::memcmp(joined.data(), output.data(), output.size() * sizeof(float)), 0)
          << "segments of " << cut[0] << " + " << cut[1] << (cut.size() > 2 ? " + ..." : "")
          << " channels: not the joined map's bits";
    }
  }
}

}  // namespace
}  // namespace platform::segmentation
