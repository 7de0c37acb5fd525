#include "cli/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "testing/temp_dir.h"

namespace {

using testing_support::TempDir;

TEST(JoinPath, PutsExactlyOneSlashBetweenFolderAndName) {
  EXPECT_EQ(join_path("in", "a.png"), "in/a.png");
  EXPECT_EQ(join_path("in/", "a.png"), "in/a.png");
  EXPECT_EQ(join_path("in//", "a.png"), "in/a.png");
  EXPECT_EQ(join_path("/", "a.png"), "/a.png");
  EXPECT_EQ(join_path("", "a.png"), "./a.png");
  EXPECT_EQ(join_path("/tmp/x", ".png"), "/tmp/x/.png");
}

TEST(CreateFolder, MakesMissingParentsAndAcceptsAnExistingFolder) {
  TempDir dir;
  const std::string nested = dir / "a/b/c";
  EXPECT_TRUE(create_folder(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(create_folder(nested));
  EXPECT_TRUE(create_folder(nested + "/"));

  testing_support::write_file(dir / "file", "x");
  EXPECT_FALSE(create_folder(dir / "file"));
  EXPECT_FALSE(create_folder(dir / "file/sub"));
}

TEST(ListFolder, GivesEveryEntryButDotAndDotDot) {
  TempDir dir;
  testing_support::write_file(dir / "a.png", "");
  testing_support::write_file(dir / ".hidden", "");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink("missing", dir / "link");
  auto names = list_folder(dir.path().string());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a.png", "link", "sub"}));

  EXPECT_FALSE(list_folder(dir / "missing"));
  EXPECT_FALSE(list_folder(dir / "a.png"));
}

TEST(WriteBytes, CreatesOrReplacesAndLeavesNothingOnFailure) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const std::string path = dir / "out.bin";
  testing_support::write_file(path, "a much longer old content");
  ASSERT_TRUE(write_bytes(path, bytes));
  EXPECT_EQ(testing_support::read_file(path), std::string("\x01\x02\x03"));

  const auto missing = write_bytes(dir / "missing/out.bin", bytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  const auto folder = write_bytes(dir.path().string(), bytes);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");

  // /dev/full accepts the open and refuses the write; a file that was there stays.
  const auto full = write_bytes("/dev/full", bytes);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "No space left on device");
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

}  // namespace
