// The mask command against what may happen to its files from outside: an output folder
// swapped during the run, one that cannot be made, signals mid-write, file systems
// without unnamed files. The binary runs with a preloaded shim (testing/syscall_shim.cpp)
// that stands in for such a file system, logs the calls that name masks, and stalls the
// run at the moment a signal is to arrive.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "testing/photos.h"
#include "testing/png_file.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::folder_names;
using testing_support::read_file;
using testing_support::TempDir;
using Environment = std::map<std::string, std::string>;

// What the shim needs to be loaded; the sanitizers' own handlers of SIGSEGV and the like
// would otherwise stand in for the program's.
Environment with_shim(Environment environment) {
  environment["LD_PRELOAD"] = testing_support::shim_for_others();
  environment["ASAN_OPTIONS"] =
      "verify_asan_link_order=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:"
      "handle_sigill=0:handle_sigtrap=0:detect_leaks=0";
  return environment;
}

// The binary started with `arguments`, no core dump, output streams to /dev/null.
pid_t start(const std::vector<std::string>& arguments, const Environment& environment,
            const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> text = prefix;
  text.push_back(testing_support::binary_for_others());
  text.insert(text.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = testing_support::exec_words(text);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool wait_for(const std::function<bool()>& condition) {
  for (int step = 0; step < 5000; ++step) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> temporaries_in(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : folder_names(folder)) {
    if (name.starts_with(".pelmora-")) found.push_back(name);
  }
  return found;
}

std::vector<int> fatal_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                              SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

// The first of the CPUs the test was given, so that a run on one CPU stays among them.
std::string first_cpu() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
    }
  }
  return "0";
}

class MaskFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(in); }

  // `count` small photos of different contents, named p000.png on.
  void add_photos(int count, std::uint32_t side = 48) {
    for (int i = 0; i < count; ++i) {
      std::vector<std::uint8_t> rgb(static_cast<std::size_t>(side) * side * 3);
      std::iota(rgb.begin(), rgb.end(), static_cast<std::uint8_t>(i * 7));
      char name[16];
      std::snprintf(name, sizeof name, "p%03d.png", i);
      testing_support::write_png(in / name, side, side, 2, rgb);
    }
  }

  std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const std::string& name : folder_names(folder)) files[name] = read_file(folder / name);
    return files;
  }

  // The masks of a plain run, to compare with.
  std::map<std::string, std::string> reference_masks() {
    const std::string folder = dir / "reference";
    const auto result = testing_support::run_pelmora({"mask", in.string(), folder, "balanced"});
    EXPECT_EQ(result.status, 0) << result.err;
    return contents(folder);
  }

  TempDir dir;
  const fs::path in = dir.path() / "fotos";
  const std::string out = dir / "salida";
};

// The output folder is swapped for a link to the input folder while the batch runs
// (renameat2 with RENAME_EXCHANGE): the masks still go to the folder that was opened,
// and no photo changes.
TEST_F(MaskFiles, AnOutputFolderSwappedDuringTheRunStillGetsEveryMask) {
  constexpr int kPhotos = 400;
  add_photos(kPhotos);
  const auto photos = contents(in);
  fs::create_directories(out);
  const std::string link = dir / "enlace";
  fs::create_directory_symlink(in, link);
  // Each name takes 2 ms more, so the run lasts long enough to be caught in the middle.
  const pid_t pid =
      start({"mask", in.string(), out, "balanced"}, with_shim({{"PELMORA_SHIM_STALL", "linkat"}}));
  ASSERT_TRUE(wait_for([&] { return folder_names(out).size() >= 10; }));
  // The link takes the output's name and the output the link's.
  ASSERT_EQ(renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  const std::size_t before_the_swap = folder_names(link).size();
  const int status = wait_status(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(before_the_swap, std::size_t{kPhotos}) << "the run ended before the swap";
  EXPECT_TRUE(contents(in) == photos) << "a photo was replaced";
  EXPECT_EQ(folder_names(link), folder_names(in));
}

// An output folder that cannot be made fails at the first mask with the cause of the
// first step that failed, not with that of a later one, and names the folder as given; one
// that is there but takes no file names the photo whose mask it refused.
TEST_F(MaskFiles, AnOutputFolderThatCannotBeMadeGivesTheCauseOfTheFirstFailedStep) {
  add_photos(1);
  testing_support::write_file(dir / "archivo", "x");
  fs::create_directories(dir / "solo-lectura/existente");
  struct Case {
    std::string output;
    std::string message;
  };
  std::vector<Case> cases = {
      {dir / "archivo/nueva/salida",
       "PNG: " + (dir / "archivo/nueva/salida") + ": Not a directory\n"},
      {dir / "archivo", "PNG: " + (dir / "archivo") + ": Not a directory\n"},
  };
  // Root may write anywhere: the folder is then read-only to the user that runs it.
  const bool as_root = getuid() == 0;
  if (as_root) {
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(in, fs::perms::all);
  }
  fs::permissions(dir / "solo-lectura", fs::perms::owner_read | fs::perms::owner_exec |
                                            fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "solo-lectura/existente", fs::perms::owner_read | fs::perms::owner_exec |
                                                      fs::perms::others_read |
                                                      fs::perms::others_exec);
  cases.push_back({dir / "solo-lectura/nueva/salida",
                   "PNG: " + (dir / "solo-lectura/nueva/salida") + ": Permission denied\n"});
  cases.push_back({dir / "solo-lectura/existente", "PNG: p000.png: Permission denied\n"});
  for (const Case& c : cases) {
    const std::vector<std::string> mask = {"mask", in.string(), c.output, "balanced"};
    std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                          testing_support::binary_for_others()};
    as_nobody.insert(as_nobody.end(), mask.begin(), mask.end());
    const auto result = as_root ? testing_support::run("/usr/bin/setpriv", as_nobody)
                                : testing_support::run_pelmora(mask);
    EXPECT_EQ(result.status, 1) << c.output;
    EXPECT_EQ(result.err, c.message) << c.output;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "solo-lectura/nueva"));
  EXPECT_TRUE(fs::is_empty(dir / "solo-lectura/existente"));

  // A read-only file system, in a mount namespace of the run's own.
  if (!as_root) return;
  fs::create_directories(dir / "montaje");
  const std::string mount_and_run =
      "mount -t tmpfs -o ro,size=64k none \"$1\" && shift && exec \"$@\"";
  const auto result = testing_support::run(
      "/usr/bin/unshare", {"-m", "/bin/sh", "-c", mount_and_run, "sh", dir / "montaje",
                           PELMORA_BINARY, "mask", in.string(), dir / "montaje/nueva/salida"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "PNG: " + (dir / "montaje/nueva/salida") + ": Read-only file system\n");
}

// Where the file system has no unnamed files, in any of the ways it says so, the masks
// are those of any other run and nothing else is left.
TEST_F(MaskFiles, FileSystemsWithoutUnnamedFilesGetTheSameMasks) {
  add_photos(12);
  const auto reference = reference_masks();
  for (const int error : {EOPNOTSUPP, EISDIR, EINVAL}) {
    for (const bool one_cpu : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::strerror(error) << (one_cpu ? ", one CPU" : ""));
      fs::remove_all(out);
      fs::create_directories(out);
      testing_support::write_file(out + "/p003.png", "old");
      const std::vector<std::string> mask = {"mask", in.string(), out, "balanced"};
      std::vector<std::string> pinned = {"-c", "0", PELMORA_BINARY};
      pinned.insert(pinned.end(), mask.begin(), mask.end());
      const testing_support::RunOptions options{
          .working_directory = std::nullopt,
          .environment = with_shim({{"PELMORA_SHIM_NO_TMPFILE", std::to_string(error)}})};
      const auto result = one_cpu ? testing_support::run("/usr/bin/taskset", pinned, options)
                                  : testing_support::run(PELMORA_BINARY, mask, options);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "máscaras: 12\n");
      EXPECT_TRUE(contents(out) == reference);
    }
  }
}

// Every mask is on the disk before it has a name: each link or rename that names one
// comes after as many syncs as names given so far.
TEST_F(MaskFiles, EveryMaskIsSyncedBeforeItIsNamed) {
  add_photos(12);
  for (const bool one_cpu : {true, false}) {
    for (const bool named_temporaries : {false, true}) {
      SCOPED_TRACE(testing::Message() << (one_cpu ? "one CPU" : "all CPUs")
                                      << (named_temporaries ? ", named temporaries" : ""));
      fs::remove_all(out);
      fs::create_directories(out);
      testing_support::write_file(out + "/p005.png", "old");
      const std::string log = dir / "calls.log";
      fs::remove(log);
      Environment environment = {{"PELMORA_SHIM_LOG", log}};
      if (named_temporaries) environment["PELMORA_SHIM_NO_TMPFILE"] = std::to_string(EOPNOTSUPP);
      const std::vector<std::string> mask = {"mask", in.string(), out, "balanced"};
      std::vector<std::string> pinned = {"-c", "0", PELMORA_BINARY};
      pinned.insert(pinned.end(), mask.begin(), mask.end());
      const testing_support::RunOptions options{.working_directory = std::nullopt,
                                                .environment = with_shim(environment)};
      const auto result = one_cpu ? testing_support::run("/usr/bin/taskset", pinned, options)
                                  : testing_support::run(PELMORA_BINARY, mask, options);
      ASSERT_EQ(result.status, 0) << result.err;
      std::istringstream calls(read_file(log));
      std::size_t syncs = 0;
      std::set<std::string> named;
      for (std::string call; std::getline(calls, call);) {
        if (call == "fdatasync") {
          ++syncs;
        } else if (call.starts_with("linkat ") || call.starts_with("renameat ")) {
          // The name given, whether a photo's or a hidden one.
          const std::string name = fs::path(call.substr(call.find(' ') + 1)).filename();
          if (!name.starts_with("p")) continue;
          named.insert(name);
          EXPECT_GE(syncs, named.size()) << call;
        }
      }
      EXPECT_EQ(named.size(), 12u);
    }
  }
}

// A signal whose default action ends the process, sent while masks are being written
// under temporary names, ends it by that signal and leaves none of those names, on one
// CPU and on all.
TEST_F(MaskFiles, NoSignalMidWriteLeavesATemporaryFile) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer holds signals back until its own safe points";
#endif
  add_photos(20);
  fs::create_directories(out);
  testing_support::write_file(out + "/p001.png", "old");
  const std::string mark = dir / "stalled";
  for (const bool one_cpu : {true, false}) {
    for (const int signal : fatal_signals()) {
      SCOPED_TRACE(testing::Message() << strsignal(signal) << (one_cpu ? ", one CPU" : ""));
      fs::remove(mark);
      const Environment environment =
          with_shim({{"PELMORA_SHIM_NO_TMPFILE", std::to_string(EOPNOTSUPP)},
                     {"PELMORA_SHIM_STALL", "write"},
                     {"PELMORA_SHIM_STALL_MARK", mark}});
      const pid_t pid = start({"mask", in.string(), out, "balanced"}, environment,
                              one_cpu ? std::vector<std::string>{"/usr/bin/taskset", "-c", "0"}
                                      : std::vector<std::string>{});
      ASSERT_TRUE(wait_for([&] { return fs::exists(mark); }));
      ASSERT_FALSE(temporaries_in(out).empty()) << "no write under way";
      kill(pid, signal);
      const int status = wait_status(pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      EXPECT_EQ(temporaries_in(out), std::vector<std::string>{});
      EXPECT_EQ(folder_names(out), std::vector<std::string>{"p001.png"});
      EXPECT_EQ(read_file(out + "/p001.png"), "old");
    }
  }
}

// On a file system without unnamed files, an output folder made read-only while the
// first mask waits for its name (chmod 555, as its owner would) ends the run with that
// mask's message; the hidden files of the work done ahead cannot be removed from it then,
// and are left empty, so that none holds a mask. Run as a user other than root, whom the
// mode binds.
TEST_F(MaskFiles, AnOutputFolderMadeReadOnlyMidRunLeavesNoMaskInATemporaryFile) {
  const bool as_root = getuid() == 0;
  add_photos(24);
  fs::create_directories(out);
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(out, fs::perms::all);
  const std::string mark = dir / "stalled";
  const std::string go = dir / "go";
  for (const bool one_cpu : {true, false}) {
    SCOPED_TRACE(one_cpu ? "one CPU" : "all CPUs");
    fs::remove(mark);
    fs::remove(go);
    fs::permissions(out, fs::perms::all);
    for (const auto& entry : fs::directory_iterator(out)) fs::remove(entry.path());
    std::vector<std::string> prefix;
    if (as_root) prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (one_cpu) prefix.insert(prefix.end(), {"/usr/bin/taskset", "-c", first_cpu()});
    const pid_t pid = start({"mask", in.string(), out, "balanced"},
                            with_shim({{"PELMORA_SHIM_NO_TMPFILE", std::to_string(EOPNOTSUPP)},
                                       {"PELMORA_SHIM_STALL", "renameat-until"},
                                       {"PELMORA_SHIM_STALL_UNTIL", go},
                                       {"PELMORA_SHIM_STALL_MARK", mark}}),
                            prefix);
    ASSERT_TRUE(wait_for([&] { return fs::exists(mark); }));
    // The first mask waits for its name, and the worker beside it has run ahead.
    EXPECT_TRUE(wait_for([&] { return temporaries_in(out).size() >= 2; }));
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    testing_support::write_file(go, "");
    const int status = wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::vector<std::string> left = temporaries_in(out);
    EXPECT_FALSE(left.empty()) << "the folder could still be written";
    for (const std::string& name : left) EXPECT_EQ(fs::file_size(out + "/" + name), 0u) << name;
    EXPECT_EQ(folder_names(out), left) << "a mask was named";
    fs::permissions(out, fs::perms::all);
  }
}

// Between the link under a temporary name and the rename over the old mask, every signal
// that can be held waits: the rename is made, then the signal ends the process.
TEST_F(MaskFiles, ASignalBetweenLinkAndRenameWaitsForTheRename) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer holds signals back until its own safe points";
#endif
  add_photos(1);
  const auto reference = reference_masks();
  const std::string mark = dir / "stalled";
  for (const bool named_temporaries : {false, true}) {
    // The way of naming is the same with either kind of file: a few signals suffice there.
    const std::vector<int> signals =
        named_temporaries ? std::vector<int>{SIGINT, SIGTERM, SIGSEGV, SIGRTMAX} : fatal_signals();
    for (const int signal : signals) {
      SCOPED_TRACE(testing::Message()
                   << strsignal(signal) << (named_temporaries ? ", named temporaries" : ""));
      fs::remove(mark);
      fs::remove_all(out);
      fs::create_directories(out);
      testing_support::write_file(out + "/p000.png", "old");
      Environment environment = {{"PELMORA_SHIM_STALL", "renameat"},
                                 {"PELMORA_SHIM_STALL_MARK", mark}};
      if (named_temporaries) environment["PELMORA_SHIM_NO_TMPFILE"] = std::to_string(EOPNOTSUPP);
      const pid_t pid = start({"mask", in.string(), out, "balanced"}, with_shim(environment));
      ASSERT_TRUE(wait_for([&] { return fs::exists(mark); }));
      kill(pid, signal);
      const int status = wait_status(pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      EXPECT_EQ(folder_names(out), std::vector<std::string>{"p000.png"});
      EXPECT_EQ(read_file(out + "/p000.png"), reference.at("p000.png"));
    }
  }
}

// A signal that ends the run while the progress line shows erases it first.
TEST_F(MaskFiles, ASignalErasesTheProgressLine) {
  add_photos(12);
  const std::string mark = dir / "stalled";
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(mark);
    fs::remove_all(out);
    // Made before the fork: the child only sets it.
    const Environment environment =
        with_shim({{"PELMORA_SHIM_STALL", "write"}, {"PELMORA_SHIM_STALL_MARK", mark}});
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
      execl(PELMORA_BINARY, PELMORA_BINARY, "mask", in.c_str(), out.c_str(), "balanced", nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    std::string bytes;
    const auto read_some = [&] {
      char buffer[4096];
      for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    };
    ASSERT_TRUE(wait_for([&] {
      read_some();
      return fs::exists(mark) && bytes.find(" de 12") != std::string::npos;
    })) << bytes;
    kill(pid, signal);
    const int status = wait_status(pid);
    read_some();
    close(terminal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    // The last thing written erases the line.
    EXPECT_TRUE(bytes.ends_with("\r\033[K")) << bytes;
  }
}

}  // namespace
