/*
 * Blocked signals stay pending until a detached thread collects one with sigwait, so `stop` runs
 * as ordinary code, free of a signal handler's limits.
 */
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/stop_signal.h"

namespace base {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void holdStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool onStopSignal(const std::string&, std::function<void()> stop) {
  std::thread([stop = std::move(stop)] {
    sigset_t set = stopSignals();
    int sig = 0;
    // A nonzero result is an error, so wait again.
    while (::sigwait(&set, &sig) != 0) {
    }
    stop();
  }).detach();
  return true;
}

}  // namespace base
