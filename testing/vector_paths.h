#pragma once

// Tests run once on each vector path a loop offers (platform/system/cpu_features.h).

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/system/cpu_features.h"

namespace platform::system {

// Tests print a path by its name.
inline void PrintTo(VectorPath path, std::ostream* out) { *out << path_name(path); }

}  // namespace platform::system

namespace testing_support {

// The fixture of a test made for each path of a list (PELMORA_ON_EVERY_PATH): skipped where
// this CPU lacks the path, and with best_path capped at it while the test runs, so that the
// code under test takes it unless it offers none as high.
class OnEveryPath : public ::testing::TestWithParam<platform::system::VectorPath> {
 protected:
  void SetUp() override {
    if (!platform::system::cpu_has(GetParam())) {
      GTEST_SKIP() << "this CPU has no " << platform::system::path_name(GetParam()) << " path";
    }
    cap_.emplace(GetParam());
  }
  void TearDown() override { cap_.reset(); }

  platform::system::VectorPath path() const { return GetParam(); }

 private:
  std::optional<platform::system::PathCap> cap_;
};

inline std::string path_test_name(
    const ::testing::TestParamInfo<platform::system::VectorPath>& info) {
  return platform::system::path_name(info.param);
}

}  // namespace testing_support

// The tests of `fixture` (an alias of OnEveryPath) made once for each path of `paths`.
#define PELMORA_ON_EVERY_PATH(fixture, paths)                         \
  INSTANTIATE_TEST_SUITE_P(Path, fixture, ::testing::ValuesIn(paths), \
                           ::testing_support::path_test_name)
