// The network against the figures of a separate float32 evaluation of the same model
// (MediaPipe Selfie Segmentation, general, 256 x 256), on inputs defined by formulas: a
// ramp, and two skimage sample photos reduced by exact 2 x 2 averaging. The limits
// allow for other summation orders and formulas of a correct float32 evaluation, and
// fail float16 arithmetic, a mirrored transposed-convolution kernel, a missing bias,
// corner-aligned resizing and SAME padding on the wrong side.

#include "platform/segmentation/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/segmentation/embedded_model.h"
#include "testing/mask_measures.h"
#include "testing/photos.h"
#include "testing/png_file.h"

namespace platform::segmentation {
namespace {

using testing_support::region_mean;

// Side of the square input and output maps. Every buffer in the tests is sized from it and copied
// to and from the network with no bounds check, so it must equal the model's height() and width().
constexpr int kSize = 256;
constexpr std::size_t kPixels = static_cast<std::size_t>(kSize) * kSize;

// Tolerances of the reference data.
constexpr double kProbMax = 2e-3;
constexpr double kProbMean = 1e-5;
// Checking logits as well matters where the sigmoid is flat: -85 and -90 both give a probability
// of about 0, but differ by 5 here. Near 0.5 the probability limit is the tighter one, since the
// slope there is 1/4 and 2e-3 corresponds to only 0.008 in the logit.
constexpr double kLogitMax = 0.05;
constexpr double kLogitMean = 5e-3;

// The 16 positions (row, column) of the reference values.
constexpr std::array<int, 4> kPositions = {32, 96, 160, 224};

// Figures for one input. The sums, means and extremes cover the whole map; the two arrays hold
// single pixels, row by row over kPositions. count_near_half is not compared itself, but serves as
// the slack for count_gt_half.
struct Reference {
  const char* name;
  double input_sum;
  double mean, min, max, sum_sq;
  int count_gt_half, count_near_half;
  std::array<double, 16> values;
  double logit_mean, logit_min, logit_max;
  std::array<double, 16> logit_values;
};

// The largest logit is about -17, so every probability is practically 0 and the empty braces stand
// for sixteen expected zeros. On this input the logits carry nearly all of the comparison.
const Reference kRamp = {
    "square-ramp",
    98304.00195300579,
    1.8189894035458565e-12,
    0.0,
    5.960464477539063e-08,
    5.329070518200751e-15,
    0,
    0,
    {},
    -273.6899356265203,
    -923.3233642578125,
    -17.18305778503418,
    {-135.6854248046875, -188.59762573242188, -178.1557159423828, -228.11776733398438,
     -159.6070556640625, -155.32174682617188, -201.22381591796875, -212.67694091796875,
     -130.60252380371094, -175.10055541992188, -183.96957397460938, -234.3653106689453,
     -148.58065795898438, -140.39894104003906, -180.456787109375, -225.17320251464844}};

const Reference kAstronaut = {
    "square-astronaut",
    88357.18051217718,
    0.5443455510217063,
    0.0,
    1.0,
    35026.30328590426,
    35717,
    22,
    {0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0},
    -12.705701223023425,
    -796.705322265625,
    362.2762451171875,
    {-85.61432647705078, 218.54562377929688, -106.11646270751953, -87.35218811035156,
     -90.3840103149414, 110.01174926757812, -86.70663452148438, -106.61447143554688,
     127.73599243164062, 188.82797241210938, 78.02288818359375, -72.64059448242188,
     73.47525024414062, 67.61441802978516, 92.40762329101562, 119.15086364746094}};

const Reference kCamera = {
    "square-camera",
    99507.33868676936,
    0.3201615606726591,
    0.0,
    1.0,
    20170.538682721795,
    21304,
    10,
    {0.0, 0.00047659873962402344, 0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0,
     0.0},
    -77.06932852903901,
    -682.7723999023438,
    226.95428466796875,
    {-85.17902374267578, -7.648329734802246, -94.85482788085938, -88.22237396240234,
     147.38174438476562, 23.61243438720703, 22.60153579711914, -100.84025573730469,
     78.24488067626953, -30.120128631591797, -53.788116455078125, -89.73908996582031,
     50.38691329956055, -112.35476684570312, -123.86876678466797, -119.70661926269531}};

// Interleaved RGB whose values cover 0 to 1: x = 10, y = 20, c = 1 gives 359 % 256 = 103, so 103 /
// 255. As 7 is odd, each row of a channel takes all 256 residues once and sums to 128, which makes
// the total 128 * 256 * 3 = 98304 apart from float rounding.
std::vector<float> ramp_input() {
  std::vector<float> in(kPixels * 3);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      for (int c = 0; c < 3; ++c) {
        in[(static_cast<std::size_t>(y) * kSize + x) * 3 + c] =
            static_cast<float>((x * 7 + y * 13 + c * 29) % 256) / 255.0f;
      }
    }
  }
  return in;
}

// A 512 x 512 skimage photo reduced to 256 x 256 by exact 2 x 2 averaging.
std::vector<float> photo_input(const std::string& file) {
  const auto png = testing_support::read_png_rgb8(testing_support::sample_photo(file));
  // The indexing below assumes rows of 512 pixels. An empty vector tells the caller that the photo
  // cannot be used.
  if (!png || png->width != 512 || png->height != 512) return {};
  std::vector<float> in(kPixels * 3);
  auto at = [&](int r, int q, int c) -> int {
    return png->pixels[(static_cast<std::size_t>(r) * 512 + q) * 3 + c];
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int s = at(2 * y, 2 * x, c) + at(2 * y, 2 * x + 1, c) + at(2 * y + 1, 2 * x, c) +
                      at(2 * y + 1, 2 * x + 1, c);
        // The four bytes are added as integers and divided once by 4 * 255 = 1020, so averaging
        // and scaling to [0, 1] share a single rounding.
        in[(static_cast<std::size_t>(y) * kSize + x) * 3 + c] = static_cast<float>(s) / 1020.0f;
      }
    }
  }
  return in;
}

class NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = Network::create();
    ASSERT_TRUE(created) << created.error();
    // Ownership passes to the static pointer, which all tests of the suite share until
    // TearDownTestSuite() deletes it.
    network_ = std::move(*created).release();
  }
  static void TearDownTestSuite() {
    delete network_;
    network_ = nullptr;
  }

  struct Result {
    std::vector<float> p, logits;
  };

  // Fills the whole input before running, so no test depends on what an earlier one left there.
  // The maps are copied out because the network's buffers are reused by the next run. EXPECT is
  // used since ASSERT cannot return from a function with a result.
  static Result run(const std::vector<float>& input) {
    EXPECT_EQ(input.size(), kPixels * 3);
    std::copy(input.begin(), input.end(), network_->input());
    auto ok = network_->run();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    Result r;
    r.p.assign(network_->output(), network_->output() + kPixels);
    r.logits.assign(network_->logits(), network_->logits() + kPixels);
    return r;
  }

  static void check(const Reference& ref, const std::vector<float>& input) {
    SCOPED_TRACE(ref.name);
    // ASSERT leaves only this function, so callers that go on to use the photo must test for an
    // empty input again.
    ASSERT_FALSE(input.empty()) << "sample photo missing under " << testing_support::kSkimageData;
    double input_sum = 0;
    for (float v : input) input_sum += v;
    // The inputs are rebuilt bit for bit; only the summation order may differ.
    EXPECT_NEAR(input_sum, ref.input_sum, 1e-6);

    const Result r = run(input);
    double sum = 0, sum_sq = 0, logit_sum = 0;
    // Probabilities lie in [0, 1], so 1 and 0 can start the minimum and maximum. Logits have no
    // such bounds and start from the infinities.
    float min = 1, max = 0, logit_min = INFINITY, logit_max = -INFINITY;
    int count = 0;
    for (std::size_t i = 0; i < kPixels; ++i) {
      sum += r.p[i];
      sum_sq += static_cast<double>(r.p[i]) * r.p[i];
      min = std::min(min, r.p[i]);
      max = std::max(max, r.p[i]);
      count += r.p[i] > 0.5f;
      logit_sum += r.logits[i];
      logit_min = std::min(logit_min, r.logits[i]);
      logit_max = std::max(logit_max, r.logits[i]);
    }
    EXPECT_NEAR(sum / kPixels, ref.mean, kProbMean);
    EXPECT_NEAR(min, ref.min, kProbMax);
    EXPECT_NEAR(max, ref.max, kProbMax);
    // For p and q in [0, 1], the squares differ by at most 2 * |p - q|, so the limit on the mean
    // grows to 2 * 65536 * 1e-5, about 1.31, for the sum.
    EXPECT_NEAR(sum_sq, ref.sum_sq, 2.0 * kPixels * kProbMean);
    // Pixels close to 0.5 may fall on either side of it: the astronaut's count may be 35717 plus
    // or minus 22, while the ramp's must be exactly 0.
    EXPECT_LE(std::abs(count - ref.count_gt_half), ref.count_near_half);
    EXPECT_NEAR(logit_sum / kPixels, ref.logit_mean, kLogitMean);
    EXPECT_NEAR(logit_min, ref.logit_min, kLogitMax);
    EXPECT_NEAR(logit_max, ref.logit_max, kLogitMax);
    for (int i = 0; i < 16; ++i) {
      // For i = 6 this is row 96, column 160, at index 96 * 256 + 160 = 24736.
      const std::size_t at =
          static_cast<std::size_t>(kPositions[i / 4]) * kSize + kPositions[i % 4];
      EXPECT_NEAR(r.p[at], ref.values[i], kProbMax) << "position " << i;
      EXPECT_NEAR(r.logits[at], ref.logit_values[i], kLogitMax) << "position " << i;
    }
    // The output is the sigmoid of the logits.
    for (std::size_t i = 0; i < kPixels; i += 97) {
      // The step of 97 shares no factor with the width of 256, so the samples move across the
      // columns instead of staying in a few.
      EXPECT_NEAR(r.p[i], 1.0 / (1.0 + std::exp(-static_cast<double>(r.logits[i]))), 1e-6);
    }
  }

  static Network* network_;
};

Network* NetworkTest::network_ = nullptr;

TEST_F(NetworkTest, EmbeddedModelIsTheTfliteFile) {
  const auto model = embedded_model();
  EXPECT_EQ(model.size(), 249024u);
  // Must stop the test here, since the next check reads bytes 4 to 7, where a FlatBuffers file
  // keeps its identifier after the four-byte root offset.
  ASSERT_GE(model.size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(model.data()) + 4, 4), "TFL3");
  EXPECT_EQ(network_->height(), kSize);
  EXPECT_EQ(network_->width(), kSize);
  EXPECT_NE(network_->logits(), nullptr);
}

TEST_F(NetworkTest, Ramp) { check(kRamp, ramp_input()); }

TEST_F(NetworkTest, Astronaut) {
  const auto input = photo_input("astronaut.png");
  check(kAstronaut, input);
  if (input.empty()) return;
  // check() keeps its result to itself, so the network runs again for the region means.
  const Result r = run(input);
  EXPECT_GT(region_mean(r.p, kSize, 20, 59, 95, 129), 0.99);  // the face
  EXPECT_LT(region_mean(r.p, kSize, 0, 39, 180, 255), 0.01);  // background
}

TEST_F(NetworkTest, Camera) {
  const auto input = photo_input("camera.png");
  check(kCamera, input);
  if (input.empty()) return;
  const Result r = run(input);
  EXPECT_GT(region_mean(r.p, kSize, 100, 179, 20, 79), 0.99);  // his coat
  EXPECT_LT(region_mean(r.p, kSize, 0, 59, 160, 255), 0.01);   // sky
}

TEST_F(NetworkTest, AnotherNetworkGivesTheSameMap) {
  // A network made by clone_for_thread() shares the weights of the first; one loaded afresh reads
  // them again. Both give the first network's map bit for bit.
  const auto input = photo_input("camera.png");
  ASSERT_FALSE(input.empty());
  const Result reference = run(input);
  auto shared = network_->clone_for_thread();
  ASSERT_TRUE(shared) << shared.error();
  auto fresh = Network::create();
  ASSERT_TRUE(fresh) << fresh.error();
  for (Network* other : {shared->get(), fresh->get()}) {
    std::copy(input.begin(), input.end(), other->input());
    ASSERT_TRUE(other->run());
    // Compares logits because saturated probabilities would hide differences. The reference is a
    // copy, independent of the buffers of all three networks.
    EXPECT_TRUE(std::equal(reference.logits.begin(), reference.logits.end(), other->logits()));
  }
}

// The same network runs twice, so anything carried over from the first run into the second would
// show as unequal logits; no tolerance is allowed.
TEST_F(NetworkTest, RepeatedRunsAgree) {
  const auto input = ramp_input();
  const Result a = run(input);
  const Result b = run(input);
  EXPECT_EQ(a.logits, b.logits);
}

}  // namespace
}  // namespace platform::segmentation
