#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/handles.h"
#include "testing/devices.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::run;
using testing_support::run_pelmora;
using testing_support::TempDir;

const std::string kUsage =
    "uso: pelmora mask <in> <out> [balanced] | emoji <texto> <px> <out.png>\n";

// Command names match exactly, in case and spaces, and asking for help counts as wrong use too:
// the text goes to standard error with status 1.
TEST(CommandLine, WrongUsePrintsTheUsageLineAndFails) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"mask"},
      {"emoji"},
      {"mask", "in"},
      {"emoji", "x"},
      {"emoji", "x", "64"},
      {"MASK", "in", "out"},
      {"Emoji", "x", "64", "o.png"},
      {" mask", "in", "out"},
      {"mask ", "in", "out"},
      {"-h"},
      {"--help"},
      {"help"},
      {"masks", "in", "out"},
      {""},
  };
  for (const auto& arguments : cases) {
    const auto result = run_pelmora(arguments);
    std::string shown;
    // Brackets keep blanks visible in a failure: " mask", "in" shows as [ mask][in], and one empty
    // argument as [] where no arguments show nothing.
    for (const auto& a : arguments) shown += "[" + a + "]";
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(result.err, kUsage) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
}

// Each command's code is a module beside the tool; a tool copied without one still reads its
// command line, and the command whose module is missing ends with the loader's reason,
// before it touches a file. The other command still runs.
TEST(CommandLine, ACommandWhoseModuleIsMissingFailsBeforeAnyFile) {
  TempDir dir;
  const std::filesystem::path tool = std::filesystem::canonical(PELMORA_BINARY);
  const std::filesystem::path modules = tool.parent_path().parent_path() / "lib";
  std::filesystem::create_directories(dir / "tool/bin");
  std::filesystem::copy_file(tool, dir / "tool/bin/pelmora");
  std::filesystem::create_directory(dir / "in");
  for (const char* missing : {"mask", "emoji"}) {
    SCOPED_TRACE(missing);
    std::filesystem::remove_all(dir / "tool/lib");
    std::filesystem::copy(modules, dir / "tool/lib", std::filesystem::copy_options::recursive);
    std::filesystem::path module;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "tool/lib")) {
      if (entry.path().filename() == std::string("pelmora-") + missing + ".so") module = entry;
    }
    ASSERT_FALSE(module.empty());
    std::filesystem::remove(module);
    const std::string binary = dir / "tool/bin/pelmora";
    const auto usage = run(binary, {});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, kUsage);
    const auto mask = run(binary, {"mask", dir / "in", dir / "out"});
    const auto emoji = run(binary, {"emoji", "x", "64", dir / "x.png"});
    const auto& failed = std::string(missing) == "mask" ? mask : emoji;
    const auto& ran = std::string(missing) == "mask" ? emoji : mask;
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(std::string("pelmora-") + missing + ".so"), std::string::npos)
        << failed.err;
    EXPECT_EQ(failed.err.back(), '\n');
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(std::filesystem::exists(dir / "out"), std::string(missing) != "mask");
    EXPECT_EQ(std::filesystem::exists(dir / "x.png"), std::string(missing) != "emoji");
    std::filesystem::remove_all(dir / "out");
    std::filesystem::remove(dir / "x.png");
  }
}

// The input folder is empty, so this also holds that zero masks is a success and is still
// reported.
TEST(CommandLine, MaskIgnoresOperandsBeyondTheMode) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  const auto result = run_pelmora({"mask", dir / "in", dir / "out", "balanced", "extra", "more"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "máscaras: 0\n");
  EXPECT_EQ(result.err, "");
}

TEST(CommandLine, AFatalMessageIsItsUtf8BytesAndOneLineFeed) {
  TempDir dir;
  // The name itself ends in a line feed, so the expected message ends in two: the name's, passed
  // on unescaped, and the message's own.
  const std::string missing = dir / "carpeta\xc3\xb1\n";
  const auto result = run_pelmora({"mask", missing, dir / "out"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "no puedo leer " + missing + "\n");
  EXPECT_EQ(result.out, "");
}

TEST(CommandLine, StandardOutputIsFlushedWhenPipedOrRedirected) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  // A regular file as standard output is fully buffered by the C library, so the line would be
  // lost if the program ended without flushing.
  const std::string command = std::string(PELMORA_BINARY) + " mask '" + (dir / "in") + "' '" +
                              (dir / "out") + "' > '" + (dir / "stdout.txt") + "'";
  const auto result = run("/bin/sh", {"-c", command});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(testing_support::read_file(dir / "stdout.txt"), "máscaras: 0\n");
}

// Runs pelmora with `out` and `err` as its standard output and error (-1: closed), and
// gives its exit status (-1 when a signal ended it).
int run_on_streams(const std::vector<std::string>& arguments, int out, int err) {
  std::vector<std::string> text{PELMORA_BINARY};
  text.insert(text.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = testing_support::exec_words(text);
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [from, to] : {std::pair{out, 1}, std::pair{err, 2}}) {
      if (from < 0) {
        close(to);
      } else {
        dup2(from, to);
      }
    }
    execv(PELMORA_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The write end of a pipe whose reader is gone.
platform::UniqueFd broken_pipe() {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  return platform::UniqueFd(ends[1]);
}

TEST(CommandLine, ALineThatCannotReachStandardOutputIsFatal) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  const platform::UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  const platform::UniqueFd pipe_without_reader = broken_pipe();
  struct Case {
    const char* name;
    int out;
    std::string message;
  };
  // A death by SIGPIPE would come back as -1, so the second case also requires the program to
  // outlive the signal and report the error.
  const Case cases[] = {
      {"full device", full.get(), "salida estándar: No space left on device\n"},
      {"pipe without reader", pipe_without_reader.get(), "salida estándar: Broken pipe\n"},
      {"closed", -1, "salida estándar: Bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::UniqueFd err(
        open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(run_on_streams({"mask", dir / "in", dir / "out"}, c.out, err.get()), 1);
    EXPECT_EQ(testing_support::read_file(dir / "err.txt"), c.message);
  }
}

// With standard error closed too, no file opened later may take its place and receive
// the message; and a message that cannot be written still ends with status 1.
TEST(CommandLine, AFatalMessageThatCannotBeWrittenStillEndsWithStatusOne) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  const platform::UniqueFd pipe_without_reader = broken_pipe();
  EXPECT_EQ(run_on_streams({"mask", dir / "missing", dir / "out"}, -1, pipe_without_reader.get()),
            1);
  EXPECT_EQ(run_on_streams({"mask", dir / "in", dir / "out"}, -1, -1), 1);
  // Succeeds with both streams closed, since emoji has no line to print on success; the next run
  // fails because its output path is a folder.
  EXPECT_EQ(run_on_streams({"emoji", "x", "16", dir / "x.png"}, -1, -1), 0);
  EXPECT_EQ(run_on_streams({"emoji", "x", "16", dir.path().string()}, -1, -1), 1);
}

const std::string kGrinning = "\xf0\x9f\x98\x80";

bool is_png(const std::string& path) {
  return testing_support::read_file(path).starts_with("\x89PNG\r\n\x1a\n");
}

// A link that points to nothing is written through: the file appears where it points.
TEST(EmojiOutput, ALinkToNothingGetsItsFile) {
  TempDir dir;
  // A relative target is resolved from the link's own folder, so the file is expected beside the
  // link, not in the test's working directory.
  std::filesystem::create_symlink("target.png", dir / "link.png");
  const auto result = run_pelmora({"emoji", kGrinning, "32", dir / "link.png"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.png"));
  EXPECT_TRUE(is_png(dir / "target.png"));
}

// Runs pelmora with `arguments`, its output streams to files in `folder`, until it ends, or
// until one of its threads waits in the open of a FIFO for a reader (the kernel's wait
// channel names the wait), which it must never do: then it is ended and said to have waited.
struct Watched {
  int status = -1;
  std::string err;
  bool waited_on_a_fifo = false;
};

bool waits_on_a_fifo(pid_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    // A thread may end as it is read.
    const platform::UniqueFd wchan(open((task.path() / "wchan").c_str(), O_RDONLY | O_CLOEXEC));
    char channel[64] = {};
    const ssize_t n = wchan ? read(wchan.get(), channel, sizeof channel - 1) : -1;
    if (n <= 0) continue;
    const std::string_view name(channel, static_cast<std::size_t>(n));
    if (name == "wait_for_partner" || name == "fifo_open") return true;
  }
  return false;
}

Watched run_watching_for_a_fifo_wait(const std::vector<std::string>& arguments,
                                     const std::string& folder) {
  std::vector<std::string> texts = {PELMORA_BINARY};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = testing_support::exec_words(texts);
  const std::string out = folder + "/out.txt", err = folder + "/err.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out_fd < 0 || err_fd < 0) _exit(127);
    dup2(in, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(PELMORA_BINARY, argv.data());
    _exit(127);
  }
  Watched watched;
  if (pid < 0) return watched;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      watched.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      watched.err = testing_support::read_file(err);
      return watched;
    }
    if (waits_on_a_fifo(pid)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      watched.waited_on_a_fifo = true;
      return watched;
    }
    poll(nullptr, 0, 10);  // and look again
  }
}

// None of these may block or be written to; each stays what it was.
TEST(EmojiOutput, WhatIsNoRegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo.png", dir / "link_to_fifo.png");
  std::vector<std::string> paths = {dir / "fifo.png", dir / "link_to_fifo.png"};
  const std::vector<std::string> devices = testing_support::character_devices(dir.path());
  paths.insert(paths.end(), devices.begin(), devices.end());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Watched result =
        run_watching_for_a_fifo_wait({"emoji", kGrinning, "32", path}, dir.path());
    EXPECT_FALSE(result.waited_on_a_fifo);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "escribir: Not a regular file\n");
  }
  EXPECT_EQ(std::filesystem::status(dir / "fifo.png").type(), std::filesystem::file_type::fifo);
  for (const std::string& device : devices) {
    EXPECT_EQ(std::filesystem::status(device).type(), std::filesystem::file_type::character);
  }
}

// Room is made before the old content is touched: a write that does not fit (here beyond
// the file-size limit) leaves the old file as it was, its links included, and a new file
// not at all.
TEST(EmojiOutput, AWriteThatDoesNotFitLeavesTheOldFile) {
  TempDir dir;
  testing_support::write_file(dir / "old.png", "old content");
  std::filesystem::create_hard_link(dir / "old.png", dir / "other_name.png");
  std::filesystem::create_symlink("made.png", dir / "link.png");
  for (const char* name : {"old.png", "new.png", "link.png"}) {
    SCOPED_TRACE(name);
    // Bash counts this limit in units of 1024 bytes, so files may reach 2048 bytes. Crossing it
    // raises SIGXFSZ, fatal by default, so status 1 with a message also requires the program to
    // survive that signal.
    const std::string command = "ulimit -f 2; exec '" + std::string(PELMORA_BINARY) + "' emoji '" +
                                kGrinning + "' 160 '" + (dir / name) + "'";
    const auto result = run("/bin/bash", {"-c", command});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "escribir: File too large\n");
  }
  EXPECT_EQ(testing_support::read_file(dir / "old.png"), "old content");
  // Replacing the file by a rename would keep the name but drop this count to 1.
  EXPECT_EQ(std::filesystem::hard_link_count(dir / "old.png"), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "new.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "made.png"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.png"));
}

}  // namespace
