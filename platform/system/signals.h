#pragma once

#include <csignal>
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::system {

// Holds back, in the calling thread, every signal that can be held (all but SIGKILL and
// SIGSTOP: the termination signals, the real-time ones, and SIGSEGV, SIGBUS and the like
// when they are sent rather than caused) for as long as it lives; one that arrives
// meanwhile is delivered when it ends. Threads started meanwhile keep the mask, so that a
// process-wide signal finds only the threads that let it in.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  // The same but for the signals of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
  // SIGSYS), for threads to be started with it: a fault caused where it is held ends the
  // process by its default action past every handler, so that neither the temporaries go
  // nor a sanitizer reports it. A sent one may then reach those threads.
  struct ExceptFaults {};
  explicit TerminationSignalsHeld(ExceptFaults);
  ~TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Makes every signal whose default action ends the process, and that is not ignored,
// first unlink each name recorded as a TemporaryName and erase the line set with
// erase_on_fatal_signal; then the signal ends the process by its default action, so that
// the exit status still tells which signal it was.
void clean_up_on_fatal_signals();

// While `erase` is set (it must stay valid: a literal), a fatal signal writes it to
// standard error before the process ends; nullptr when no line is shown.
void erase_on_fatal_signal(const char* erase);

// A name, in a folder held open, that a fatal signal unlinks: recorded before the file or
// link of that name is made, forgotten once it is renamed or removed. The table of names
// is fixed in size, so that the signal's handler reads it without locks or allocation.
class TemporaryName {
 public:
  static constexpr std::size_t kMaxLength = 31;
  static constexpr std::size_t kTableSize = 4096;

  // Records `name` (at most kMaxLength bytes) in `folder`, whose descriptor must stay open
  // while the record lives. Empty when the table is full or the process is ending; then
  // the name must not be made. Call made() once the name is made or failed to be: until
  // then a fatal signal waits for it, briefly, so that no name is made after the table
  // was emptied.
  static std::optional<TemporaryName> record(int folder, std::string_view name);

  TemporaryName(TemporaryName&& other) noexcept;
  TemporaryName& operator=(TemporaryName&&) = delete;
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName();  // forgets the name; it is not unlinked

  void made();

 private:
  explicit TemporaryName(std::size_t slot) : slot_(slot) {}

  std::size_t slot_;
  bool making_ = true;
  bool owned_ = true;
};

}  // namespace platform::system
