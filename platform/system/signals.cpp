#include "platform/system/signals.h"

#include <pthread.h>

#include <initializer_list>

namespace platform::system {
namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE,
                           SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR}) {
    sigaddset(&set, signal);
  }
  return set;
}

}  // namespace

TerminationSignalsHeld::TerminationSignalsHeld() {
  const sigset_t held = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

TerminationSignalsHeld::~TerminationSignalsHeld() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace platform::system
