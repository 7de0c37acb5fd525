/*
 * Tests the holding back of signals in the test process itself, and the clean-up on fatal signals
 * in forked children, since such a signal ends the process that gets it. A child records names,
 * installs the handlers and is then hit by a signal. The parent collects its standard error and
 * wait status and looks at which files are left in the folder. Children exit with 2 when the
 * preparation failed and with 3 when they outlived the signal, so a failed check shows which it
 * was.
 */
#include "platform/system/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace platform::system {
namespace {

// Of the type that a handler may write while the interrupted code reads it.
volatile std::sig_atomic_t delivered = 0;

void count_delivery(int) { delivered = delivered + 1; }

TEST(TerminationSignalsHeld, DefersASignalUntilTheEndOfTheScope) {
  struct sigaction counting {};
  counting.sa_handler = count_delivery;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGTERM, &counting, &previous), 0);
  delivered = 0;
  {
    TerminationSignalsHeld held;
    // Sent to this very thread, whose mask holds it, so it stays pending.
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(delivered, 0);
  }
  // No wait is needed: lifting the mask in the destructor delivers the pending signal before that
  // call returns.
  EXPECT_EQ(delivered, 1);
  ASSERT_EQ(sigaction(SIGTERM, &previous, nullptr), 0);
}

}  // namespace
}  // namespace platform::system

namespace platform::system {
namespace {

TEST(TerminationSignalsHeld, HoldsEverySignalThatCanBeHeld) {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                              SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                              SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                              SIGPROF, SIGPOLL, SIGPWR,    SIGSYS};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  sigset_t before;
  // With no new set given, the call only reads the mask.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  {
    const TerminationSignalsHeld held;
    sigset_t during;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &during), 0);
    for (const int signal : signals) EXPECT_EQ(sigismember(&during, signal), 1) << signal;
  }
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  // Compared with the mask from before, not with an empty one, as a signal already blocked must
  // stay so.
  for (const int signal : signals) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
  }
}

// What a child that records names in `folder` and then gets `signal` leaves: how it
// ended, and what it wrote to standard error.
struct ChildEnd {
  int status = 0;
  std::string err;
};

// A sanitizer may have a handler of its own on SIGSEGV, which would stand in for ours.
void signal_to_default(int signal) {
  // clean_up_on_fatal_signals passes over a signal that has a handler, so this has to come first.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal, &default_action, nullptr);
}

// Runs `body` in a forked child whose standard error is a pipe. The child has its own copy of the
// table of names, so what it records takes no slot in the parent.
template <class Body>
ChildEnd in_a_child(Body body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_ends[1], STDERR_FILENO);
    close(pipe_ends[0]);
    body();
    // Leaves without the exit handlers and buffered output inherited from the test process.
    _exit(0);
  }
  // The parent's own writing end has to go, or the read below would never see the end of the pipe.
  close(pipe_ends[1]);
  ChildEnd end;
  char buffer[256];
  // Reads until the child's end closes, and only then waits for it: a child blocked on a full pipe
  // would not end.
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) end.err.append(buffer, n);
  close(pipe_ends[0]);
  waitpid(pid, &end.status, 0);
  return end;
}

TEST(CleanUpOnFatalSignals, RemovesTheRecordedNamesAndEndsByTheSameSignal) {
  testing_support::TempDir dir;
  for (const int signal : {SIGTERM, SIGINT, SIGRTMIN, SIGSEGV}) {
    SCOPED_TRACE(signal);
    testing_support::write_file(dir / ".recorded.tmp", "x");
    testing_support::write_file(dir / ".forgotten.tmp", "x");
    const ChildEnd end = in_a_child([&] {
      const int folder = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
      std::optional<TemporaryName> recorded = TemporaryName::record(folder, ".recorded.tmp");
      std::optional<TemporaryName> forgotten = TemporaryName::record(folder, ".forgotten.tmp");
      if (!recorded || !forgotten) _exit(2);
      // Without this the handler would wait its full 1000 steps of 1 ms for the name to be made.
      recorded->made();
      // Destroying the record frees its slot and leaves the file, which must therefore survive the
      // signal.
      forgotten.reset();
      signal_to_default(signal);
      clean_up_on_fatal_signals();
      erase_on_fatal_signal("\r\033[K");
      kill(getpid(), signal);
      _exit(3);
    });
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal) << end.status;
    EXPECT_EQ(end.err, "\r\033[K");
    EXPECT_EQ(testing_support::folder_names(dir.path()),
              std::vector<std::string>{".forgotten.tmp"});
    std::filesystem::remove(dir / ".forgotten.tmp");
  }
}

// What __builtin_trap raises: ud2 is an illegal instruction, brk a breakpoint.
#if defined(__aarch64__)
constexpr int kTrapSignal = SIGTRAP;
#else
constexpr int kTrapSignal = SIGILL;
#endif

// A fault on a thread that holds the signals would end the process by the signal's default
// action, the handler passed over: one started meanwhile must still clean up.
TEST(CleanUpOnFatalSignals, AFaultOnAThreadStartedWhileHeldCleansUp) {
  testing_support::TempDir dir;
  for (const int signal : {SIGSEGV, kTrapSignal}) {
    SCOPED_TRACE(signal);
    testing_support::write_file(dir / ".recorded.tmp", "x");
    const ChildEnd end = in_a_child([&] {
      const int folder = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
      std::optional<TemporaryName> recorded = TemporaryName::record(folder, ".recorded.tmp");
      if (!recorded) _exit(2);
      recorded->made();
      // A page without any access, so that the write in the thread raises a real SIGSEGV.
      void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) _exit(2);
      signal_to_default(signal);
      clean_up_on_fatal_signals();
      // Comes before the thread, which inherits the mask of its creator; the fault signals are
      // left out of it and reach the handler.
      const TerminationSignalsHeld held(TerminationSignalsHeld::ExceptFaults{});
      std::thread faulting([signal, page] {
        if (signal == kTrapSignal) __builtin_trap();
        *static_cast<volatile char*>(page) = 1;
      });
      faulting.join();
      _exit(3);
    });
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal) << end.status;
    EXPECT_EQ(testing_support::folder_names(dir.path()), std::vector<std::string>{});
  }
}

TEST(CleanUpOnFatalSignals, LeavesAnIgnoredSignalIgnored) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / ".recorded.tmp", "x");
  const ChildEnd end = in_a_child([&] {
    // Set before the handlers are installed, which then leave SIGHUP alone.
    signal(SIGHUP, SIG_IGN);
    const int folder = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    std::optional<TemporaryName> recorded = TemporaryName::record(folder, ".recorded.tmp");
    clean_up_on_fatal_signals();
    // Ignored, so the body returns and the child exits with 0; the record's destructor leaves the
    // file in place.
    kill(getpid(), SIGHUP);
  });
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
  EXPECT_EQ(testing_support::folder_names(dir.path()), std::vector<std::string>{".recorded.tmp"});
}

TEST(TemporaryName, TheTableHoldsAFixedNumberOfNames) {
  std::vector<TemporaryName> names;
  for (std::size_t i = 0; i < TemporaryName::kTableSize; ++i) {
    // Descriptor 0 serves as the folder because recording only checks that the number is not
    // negative.
    std::optional<TemporaryName> name = TemporaryName::record(0, ".n.tmp");
    ASSERT_TRUE(name) << i;
    name->made();
    // The move hands over the slot, so the end of `name` in each round does not free it.
    names.push_back(std::move(*name));
  }
  EXPECT_FALSE(TemporaryName::record(0, ".n.tmp"));
  names.pop_back();
  // One slot is free again; the temporary gives it back at the end of the statement.
  EXPECT_TRUE(TemporaryName::record(0, ".n.tmp"));
  // Refused for its 32 bytes, one over the limit, although a slot is free.
  EXPECT_FALSE(TemporaryName::record(0, std::string(TemporaryName::kMaxLength + 1, 'x')));
}

}  // namespace
}  // namespace platform::system
