#include "platform/system/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

namespace platform::system {
namespace {

constexpr int kFree = -1;
constexpr int kClaimed = -2;

struct Slot {
  std::atomic<int> folder{kFree};  // the folder's descriptor once the name is complete
  char name[TemporaryName::kMaxLength + 1] = {};
};

// What a signal's handler needs can only be reached from static storage: the handler
// gets no argument of ours. It is all fixed in size and atomic, so that the handler
// neither locks nor allocates.
struct FatalSignalState {
  Slot slots[TemporaryName::kTableSize];
  std::atomic<int> making{0};  // names recorded and not yet made
  std::atomic<bool> ending{false};
  std::atomic<const char*> erase{nullptr};
};

constinit FatalSignalState state;

// A name that is being made when the signal comes is waited for this long at most: the
// thread making it may be stopped, or be the one that runs the handler.
constexpr int kWaitSteps = 1000;
constexpr long kWaitStepNanoseconds = 1'000'000;

void end_by_default_action(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  // Held while the handler runs, so it is delivered, by its default action, on unblocking.
  ::raise(signal);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
}

void on_fatal_signal(int signal) {
  state.ending.store(true);
  for (int step = 0; step < kWaitSteps && state.making.load() > 0; ++step) {
    const timespec pause{0, kWaitStepNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
  for (Slot& slot : state.slots) {
    const int folder = slot.folder.load(std::memory_order_acquire);
    if (folder >= 0) ::unlinkat(folder, slot.name, 0);
  }
  if (const char* erase = state.erase.load()) {
    for (std::size_t left = std::strlen(erase); left > 0;) {
      const ssize_t n = ::write(STDERR_FILENO, erase, left);
      if (n <= 0) break;
      erase += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  end_by_default_action(signal);
}

// Every signal whose default action ends the process, with or without a core dump.
sigset_t fatal_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal :
       {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
        SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
        SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS}) {
    sigaddset(&set, signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

}  // namespace

TerminationSignalsHeld::TerminationSignalsHeld() {
  sigset_t held;
  sigfillset(&held);  // the C library leaves out those it needs for itself
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

TerminationSignalsHeld::TerminationSignalsHeld(ExceptFaults) {
  sigset_t held;
  sigfillset(&held);
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
    sigdelset(&held, fault);
  }
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

TerminationSignalsHeld::~TerminationSignalsHeld() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void clean_up_on_fatal_signals() {
  const sigset_t fatal = fatal_signals();
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    if (sigismember(&fatal, signal) != 1) continue;
    struct sigaction current {};
    // Ignored signals stay ignored (nohup, or the write errors the caller asked for), and
    // a handler someone else set stays too.
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    struct sigaction cleaning {};
    cleaning.sa_handler = on_fatal_signal;
    // No second signal interrupts the clean-up.
    sigfillset(&cleaning.sa_mask);
    cleaning.sa_flags = SA_RESTART;
    ::sigaction(signal, &cleaning, nullptr);
  }
}

void erase_on_fatal_signal(const char* erase) { state.erase.store(erase); }

std::optional<TemporaryName> TemporaryName::record(int folder, std::string_view name) {
  if (folder < 0 || name.size() > kMaxLength) return std::nullopt;
  state.making.fetch_add(1);
  // Checked after counting: a handler that has not yet seen the count waits for it.
  if (!state.ending.load()) {
    for (std::size_t slot = 0; slot < kTableSize; ++slot) {
      int expected = kFree;
      if (state.slots[slot].folder.compare_exchange_strong(expected, kClaimed)) {
        std::memcpy(state.slots[slot].name, name.data(), name.size());
        state.slots[slot].name[name.size()] = '\0';
        state.slots[slot].folder.store(folder, std::memory_order_release);
        return TemporaryName(slot);
      }
    }
  }
  state.making.fetch_sub(1);
  return std::nullopt;
}

TemporaryName::TemporaryName(TemporaryName&& other) noexcept
    : slot_(other.slot_), making_(other.making_), owned_(std::exchange(other.owned_, false)) {}

TemporaryName::~TemporaryName() {
  if (!owned_) return;
  made();
  state.slots[slot_].folder.store(kFree, std::memory_order_release);
}

void TemporaryName::made() {
  if (making_) state.making.fetch_sub(1);
  making_ = false;
}

}  // namespace platform::system
