#pragma once

#include <csignal>

namespace platform::system {

// Holds back, in the calling thread, the signals whose default action ends the process
// and that a user or a supervisor sends (SIGINT, SIGTERM, SIGHUP, SIGQUIT and the like)
// for as long as it lives; one that arrives meanwhile is delivered when it ends. Threads
// started meanwhile keep the mask, so that a process-wide signal finds only the threads
// that let it in. SIGKILL cannot be held back.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  ~TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace platform::system
