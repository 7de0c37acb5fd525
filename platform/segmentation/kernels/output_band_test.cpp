// The finish of a band on every path: the hard swish with its one fused multiply-add,
// then the addend, on counts at and past the vectors of each path.

#include "platform/segmentation/kernels/output_band.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

using BandFinishOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(BandFinishOnEveryPath, kBandFinishPaths);

float hard_swish(float x) {
  return std::min(std::max(std::fma(x, 1.0f / 6.0f, 0.5f), 0.0f), 1.0f) * x;
}

TEST_P(BandFinishOnEveryPath, SwishesThenAdds) {
  const system::VectorPath path = this->path();
  // Around -3 and 3, where the swish bends, tiny values, and values far outside.
  std::vector<float> values;
  for (int i = -400; i <= 400; ++i) values.push_back(0.0173f * static_cast<float>(i) * 1.01f);
  for (const float x : {-3.0f, 3.0f, -2.9999998f, 3.0000002f, 1e-30f, -1e-30f, 0.0f, -0.0f, 1e30f,
                        -1e30f, 123.4f, -123.4f}) {
    values.push_back(x);
  }
  std::vector<float> addend(values.size());
  for (std::size_t i = 0; i < addend.size(); ++i) addend[i] = std::cos(0.91f * i) * 1.7f;
  constexpr std::size_t kFirst = 5;
  for (const std::size_t count : {1, 3, 4, 7, 8, 15, 16, 17, 31, 33}) {
    for (const bool swish : {false, true}) {
      for (const bool adds : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << count << " floats, swish " << swish << ", addend " << adds);
        for (std::size_t from = 0; from + count <= values.size(); from += count) {
          std::vector<float> out(values.begin() + from, values.begin() + from + count);
          out.push_back(1234.5f);
          // The addend's place is `first` floats on from the start of its map.
          const float* map = adds ? addend.data() + from - std::min(from, kFirst) : nullptr;
          finish_band(BandFinish{swish, map}, out.data(), std::min(from, kFirst), count, path);
          for (std::size_t i = 0; i < count; ++i) {
            float expected = values[from + i];
            if (swish) expected = hard_swish(expected);
            if (adds) expected += addend[from + i];
            ASSERT_EQ(std::memcmp(&out[i], &expected, sizeof(float)), 0)
                << "value " << values[from + i] << ": " << out[i] << " for " << expected;
          }
          ASSERT_EQ(out[count], 1234.5f) << "a store past the band";
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::segmentation
