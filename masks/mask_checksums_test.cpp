// The masks' pixels pinned: both levels of the mask command on the sample photos, on each
// vector path this CPU has, give pixels whose checksums are the checked-in list's, so the
// same pixels on every path and from commit to commit. Only scripts/update-mask-checksums
// writes the list; a commit that changes it says why.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "platform/system/cpu_features.h"
#include "testing/photos.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/vector_paths.h"

namespace {

namespace sys = platform::system;

constexpr int kSkip = 77;
const char* const kPhotos[] = {"astronaut.png", "camera.png", "chelsea.png", "coffee.png"};

// The list without its comment lines.
std::string checked_in_list() {
  std::istringstream file(testing_support::read_file(PELMORA_MASK_CHECKSUMS));
  std::string list, line;
  while (std::getline(file, line)) {
    if (!line.empty() && line[0] != '#') list += line + "\n";
  }
  return list;
}

class MaskChecksums : public ::testing::TestWithParam<sys::VectorPath> {};

TEST_P(MaskChecksums, BothLevelsMatchTheCheckedInListOnEveryPath) {
  const testing_support::TempDir dir;
  std::filesystem::create_directory(dir / "photos");
  for (const char* photo : kPhotos) {
    std::filesystem::create_symlink(testing_support::sample_photo(photo),
                                    dir.path() / "photos" / photo);
  }
  const testing_support::RunResult run =
      testing_support::run(PELMORA_MASK_CHECKSUMS_TOOL,
                           {sys::path_name(GetParam()), dir / "photos", dir.path().string()});
  if (run.status == kSkip) GTEST_SKIP() << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, checked_in_list())
      << "the masks' pixels on the " << sys::path_name(GetParam())
      << " path differ from the list; scripts/update-mask-checksums writes it anew";
}

INSTANTIATE_TEST_SUITE_P(Path, MaskChecksums, ::testing::ValuesIn(sys::every_vector_path()),
                         testing_support::path_test_name);

}  // namespace
