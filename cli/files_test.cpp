/*
 * Exercises the helpers of cli/files.h against a real file system, checking the value each call
 * returns and, where it matters, what it leaves on disk. Failures are compared as text, because
 * the helpers report the system's description and not an error number. The write_bytes tests go
 * from plain replacement to identity of the file, refused targets, and a write that fails halfway
 * in a child process. The last one needs the right to mount and is skipped without it.
 */
#include "cli/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "platform/handles.h"
#include "testing/devices.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::TempDir;

// Gives a view of the text's own storage, not a copy, so the text must live as long as the span is
// used. A temporary string passed inside a call lasts until that call returns.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(JoinPath, PutsExactlyOneSlashBetweenFolderAndName) {
  EXPECT_EQ(join_path("in", "a.png"), "in/a.png");
  EXPECT_EQ(join_path("in/", "a.png"), "in/a.png");
  // Surplus slashes at the end are dropped, but the root below must keep its single one.
  EXPECT_EQ(join_path("in//", "a.png"), "in/a.png");
  EXPECT_EQ(join_path("/", "a.png"), "/a.png");
  // An empty folder means the working folder; a bare leading slash would name a file in the root
  // instead.
  EXPECT_EQ(join_path("", "a.png"), "./a.png");
  EXPECT_EQ(join_path("/tmp/x", ".png"), "/tmp/x/.png");
}

// Whether the descriptor is that of the folder at `path`.
bool opens(const platform::Expected<platform::UniqueFd>& folder, const std::string& path) {
  // Device and inode together identify a folder however its path is spelt, so "a/b/c" and "a/b/c/"
  // compare equal. The test of `folder` comes first because a failed result holds no descriptor to
  // read.
  struct stat opened {};
  struct stat named {};
  return folder && ::fstat(folder->get(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

TEST(MakeFolder, MakesMissingParentsAndAcceptsAnExistingFolder) {
  TempDir dir;
  const std::string nested = dir / "a/b/c";
  EXPECT_TRUE(opens(make_folder(nested), nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(opens(make_folder(nested), nested));
  EXPECT_TRUE(opens(make_folder(nested + "/"), nested));
  EXPECT_TRUE(opens(make_folder(dir / "d/e/"), dir / "d/e"));
  // The ".." resolves only once "f" exists, so "f" has to be made on the way to "g".
  EXPECT_TRUE(opens(make_folder(dir / "f/../g/."), dir / "g"));
}

// The failure is that of the first step that failed, with its own cause.
TEST(MakeFolder, ReportsTheFirstStepThatFailed) {
  TempDir dir;
  testing_support::write_file(dir / "file", "x");
  // The link is itself an entry, but following it finds nothing, hence ENOENT below and not
  // ENOTDIR.
  std::filesystem::create_symlink("nowhere", dir / "dangling");
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir / "file", ENOTDIR},      // there, and no folder
      {dir / "file/sub", ENOTDIR},  // its parent is no folder
      {dir / "file/sub/deeper", ENOTDIR},
      {dir / "dangling", ENOENT},
  };
  for (const Case& c : cases) {
    const auto made = make_folder(c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error(), std::strerror(c.error)) << c.path;
  }
}

TEST(ListFolder, GivesEveryEntryButDotAndDotDot) {
  TempDir dir;
  testing_support::write_file(dir / "a.png", "");
  testing_support::write_file(dir / ".hidden", "");
  std::filesystem::create_directory(dir / "sub");
  // A link to nothing must still be listed: the entry counts, not what it points to.
  std::filesystem::create_symlink("missing", dir / "link");
  auto names = list_folder(dir.path().string());
  ASSERT_TRUE(names);
  // The listing has no defined order, so it is sorted before comparing; "." sorts before the
  // letters.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a.png", "link", "sub"}));

  // A missing folder and a plain file both give no list at all, which differs from the empty list
  // of an empty folder.
  EXPECT_FALSE(list_folder(dir / "missing"));
  EXPECT_FALSE(list_folder(dir / "a.png"));
}

TEST(WriteBytes, CreatesOrReplacesAndLeavesNothingOnFailure) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const std::string path = dir / "out.bin";
  // The old content is longer than the three new bytes, so a tail left behind would show.
  testing_support::write_file(path, "a much longer old content");
  ASSERT_TRUE(write_bytes(path, bytes));
  EXPECT_EQ(testing_support::read_file(path), std::string("\x01\x02\x03"));

  // Unlike make_folder, write_bytes makes no missing parents.
  const auto missing = write_bytes(dir / "missing/out.bin", bytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  const auto folder = write_bytes(dir.path().string(), bytes);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(WriteBytes, ReplacesInPlaceKeepingLinksAndInode) {
  TempDir dir;
  testing_support::write_file(dir / "file", "old");
  std::filesystem::create_hard_link(dir / "file", dir / "hard");
  std::filesystem::create_symlink("file", dir / "soft");
  struct stat before {};
  ASSERT_EQ(::stat((dir / "file").c_str(), &before), 0);
  // The first content grows the file from 3 to 20 bytes and the second shrinks it to 5, covering
  // both directions.
  for (const std::string_view content : {"a longer new content", "short"}) {
    // Writing through the symbolic link and reading through the hard link shows that both names
    // still reach one inode. Replacing the file by a rename would break this.
    ASSERT_TRUE(write_bytes(dir / "soft", as_bytes(content)));
    EXPECT_EQ(testing_support::read_file(dir / "hard"), content);
    struct stat after {};
    ASSERT_EQ(::stat((dir / "file").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "soft"));
}

// None of these is opened for writing, and each stays what it was.
TEST(WriteBytes, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer. With a reader present, opening the FIFO
  // for writing would succeed, so the refusal has to come from the file's type.
  const platform::UniqueFd reader(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  const platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir / "socket";
  // Strictly less leaves room for the terminating zero, which the zeroed address already holds.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_symlink("loop_b", dir / "loop_a");
  std::filesystem::create_symlink("loop_a", dir / "loop_b");
  std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "fifo", "Not a regular file"},
      {socket_path, "Not a regular file"},
      {dir / "loop_a", "Too many levels of symbolic links"},
  };
  const std::vector<std::string> devices = testing_support::character_devices(dir.path());
  for (const std::string& device : devices) cases.emplace_back(device, "Not a regular file");
  for (const auto& [path, description] : cases) {
    SCOPED_TRACE(path);
    const auto written = write_bytes(path, as_bytes("bytes"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), description);
  }
  char byte = 0;
  // Zero means end of file: no bytes are waiting and no writer is left. An open writer would give
  // -1 here.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // nothing came through
  EXPECT_EQ(std::filesystem::status(dir / "fifo").type(), std::filesystem::file_type::fifo);
  EXPECT_EQ(std::filesystem::status(socket_path).type(), std::filesystem::file_type::socket);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "loop_a"));
  for (const std::string& device : devices) {
    EXPECT_EQ(std::filesystem::status(device).type(), std::filesystem::file_type::character);
  }
}

// ramfs cannot reserve room: there the part beyond the old end is written first and taken
// back when it does not fit, so the old content still survives a write that fails.
TEST(WriteBytes, KeepsTheOldContentWhereRoomCannotBeReserved) {
  TempDir dir;
  const std::string mount_point = dir / "ramfs";
  std::filesystem::create_directory(mount_point);
  if (::mount("none", mount_point.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "ramfs cannot be mounted here: " << std::strerror(errno);
  }
  // Declared after `dir`, so it is destroyed first and unmounts before the folder is removed, also
  // when an assertion returns early.
  const struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  const std::string file = mount_point + "/file";
  testing_support::write_file(file, "old content");
  ASSERT_TRUE(write_bytes(file, as_bytes("new")));
  EXPECT_EQ(testing_support::read_file(file), "new");
  ASSERT_TRUE(write_bytes(file, as_bytes("a longer content")));
  EXPECT_EQ(testing_support::read_file(file), "a longer content");

  // The size limit binds a whole process, so a child takes it and the other tests stay unaffected.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // With SIGXFSZ ignored, exceeding the limit gives an error instead of ending the child. Leaving
  // by _exit skips the destructors, which would otherwise unmount the parent's ramfs.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit size{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &size);
    // The old content has 16 bytes and the limit is 1024, so part of the 5000 bytes fits before
    // the write fails, and that growth must be undone.
    const auto written = write_bytes(file, as_bytes(std::string(5000, 'x')));
    ::_exit(!written && written.error() == "File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's verdict travels only in its exit status: 0 if the write failed with the expected
  // description.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing_support::read_file(file), "a longer content");
}

}  // namespace
