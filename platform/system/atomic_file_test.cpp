/*
 * Checks that a file written through AtomicFile shows under its name only once committed, with its
 * whole content and the usual permissions, and that failures leave the folder as it was. The
 * parameterised tests run for both values of Naming, so linking an unnamed file and renaming a
 * temporary one must look the same from outside. Most tests go through write_whole, which opens
 * the folder, then creates, writes and commits the file.
 */
#include "platform/system/atomic_file.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "testing/temp_dir.h"

namespace platform::system {
namespace {

using Naming = AtomicFile::Naming;
using testing_support::folder_names;

// A destination given as a path: its folder opened as a batch opens its output folder.
struct PathDestination {
  // A bare file name has an empty parent_path, which open_folder takes as the working folder.
  explicit PathDestination(const std::string& path)
      : folder(open_folder(std::filesystem::path(path).parent_path())),
        entry{&folder, std::filesystem::path(path).filename()} {}
  // `entry` points at this member and the AtomicFile borrows its descriptor, so this object must
  // outlive the file made from it.
  const OpenFolder folder;
  const FolderEntry entry;
};

Expected<Done> write_whole(const std::string& path, const std::string& content, Naming naming) {
  const PathDestination destination(path);
  // Declared after `destination`, so destroyed before it: the destructor may still have to unlink
  // a temporary name through the folder's descriptor.
  Expected<AtomicFile> file = AtomicFile::create(destination.entry, naming);
  if (!file) return file.failure();
  if (::write(file->fd(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return Failure{"short write"};
  }
  return file->commit();
}

class AtomicFileTest : public ::testing::TestWithParam<Naming> {};

TEST_P(AtomicFileTest, CreatesOrReplacesTheFileAndLeavesNothingElse) {
  testing_support::TempDir dir;
  ASSERT_TRUE(write_whole(dir / "out.png", "first", GetParam()));
  EXPECT_EQ(testing_support::read_file(dir / "out.png"), "first");
  // The name is now in use, so linking an unnamed file to it fails with EEXIST and commit goes on
  // to a temporary name and a rename.
  ASSERT_TRUE(write_whole(dir / "out.png", "second, longer", GetParam()));
  EXPECT_EQ(testing_support::read_file(dir / "out.png"), "second, longer");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.png"});
}

TEST_P(AtomicFileTest, NameAppearsOnlyOnCommit) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "out.png", "old");
  {
    const PathDestination destination(dir / "out.png");
    Expected<AtomicFile> file = AtomicFile::create(destination.entry, GetParam());
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    EXPECT_EQ(testing_support::read_file(dir / "out.png"), "old");
  }  // dropped without commit
  // The file's destructor has run by now: an unnamed file went with its descriptor, a temporary
  // name was unlinked.
  EXPECT_EQ(testing_support::read_file(dir / "out.png"), "old");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.png"});
}

// Signals are held back only while a name is replaced; the caller's mask comes back.
TEST_P(AtomicFileTest, CommitLeavesTheSignalMaskAsItWas) {
  testing_support::TempDir dir;
  sigset_t before;
  // With a null new set the call changes nothing and only reads the current mask.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  // The first commit makes a new name and the second replaces it, so the mask is checked after
  // both ways through commit.
  ASSERT_TRUE(write_whole(dir / "out.png", "first", GetParam()));
  ASSERT_TRUE(write_whole(dir / "out.png", "second", GetParam()));
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
  }
}

TEST_P(AtomicFileTest, GivesNewFilesTheUsualPermissions) {
  testing_support::TempDir dir;
  // From the second mask on, the file exists already, and its replacement must take the new mode,
  // not keep the old: 0644, then 0600, then 0664.
  for (const mode_t mask : {022, 077, 002}) {
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t previous = ::umask(mask);
    const Expected<Done> written = write_whole(dir / "out.png", "x", GetParam());
    ::umask(previous);
    ASSERT_TRUE(written);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "out.png").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask) << "umask " << std::oct << mask;
  }
}

TEST_P(AtomicFileTest, FailsCleanlyWhereNoFileCanGo) {
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir / "taken.png");
  testing_support::write_file(dir / "plain_file", "");
  struct Case {
    std::string path;
    int error;
  };
  // These fail at different steps: a missing folder and a plain file in a folder's place when the
  // folder is opened, with create passing that failure on, but a directory under the destination
  // name only at commit, when the rename over it is refused.
  const Case cases[] = {
      {dir / "missing/out.png", ENOENT},
      {dir / "taken.png", EISDIR},
      {dir / "plain_file/out.png", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Expected<Done> written = write_whole(c.path, "content", GetParam());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::system_category().message(c.error));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.png"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "taken.png"));
  // After the refused rename, commit has removed its temporary name as well.
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"plain_file", "taken.png"}));
}

TEST_P(AtomicFileTest, PathWithoutFolderMeansTheWorkingFolder) {
  testing_support::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const Expected<Done> written = write_whole("here.png", "content", GetParam());
  // Restored before the assertion, which could return early and leave the process in a folder that
  // is about to go.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(testing_support::read_file(dir / "here.png"), "content");
}

INSTANTIATE_TEST_SUITE_P(Namings, AtomicFileTest,
                         ::testing::Values(Naming::unnamed_where_possible, Naming::temporary_name),
                         [](const auto& info) {
                           return info.param == Naming::temporary_name ? "TemporaryName"
                                                                       : "Unnamed";
                         });

}  // namespace
}  // namespace platform::system
