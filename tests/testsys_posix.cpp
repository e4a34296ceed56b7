/*
 * Implements the test tools' system calls with POSIX ones, chiefly forked processes that just wait
 * and a handler that logs signals. recordSignals sets signalLog and endOnTerm before it installs
 * onSignal, which reads them; children forked later inherit all three.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "testsys.h"

namespace testsys {

long long processId() { return static_cast<long long>(::getpid()); }

std::vector<std::string> programArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void binaryStreams() {}

long long startGrandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  return pid > 0 ? pid : 0;
}

long long startEscapee() {
  int p[2];
  if (::pipe(p) != 0) return 0;
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t last = ::fork();
    if (last == 0) {
      pid_t self = ::getpid();
      [[maybe_unused]] ssize_t n = ::write(p[1], &self, sizeof self);
      ::close(p[0]);
      ::close(p[1]);
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::close(p[1]);
  pid_t last = 0;
  // With this process's write end closed, a failed second fork gives end of file here instead of
  // blocking forever.
  if (middle < 0 || ::read(p[0], &last, sizeof last) != sizeof last) last = 0;
  ::close(p[0]);
  if (middle > 0) ::waitpid(middle, nullptr, 0);
  return last;
}

namespace {
int signalLog = -1;
bool endOnTerm = false;

// Only what a handler may call: write, nanosleep, signal, raise.
void onSignal(int sig) {
  char line[8];
  int n = 0;
  // Skips leading zeros: 15 fails at 100, then gives '1' at 10 and '5' at 1.
  for (int d = 100; d > 0; d /= 10) {
    if (sig >= d || d == 1) line[n++] = static_cast<char>('0' + sig / d % 10);
  }
  line[n++] = '\n';
  [[maybe_unused]] ssize_t w = ::write(signalLog, line, static_cast<std::size_t>(n));
  if (sig == SIGTERM && endOnTerm) {
    timespec cleanup{0, 100 * 1000 * 1000};
    // An interrupted nanosleep stores the time left, so the loop sleeps only the remainder. The
    // SIGTERM raised afterwards stays blocked until this handler returns.
    while (::nanosleep(&cleanup, &cleanup) != 0) {
    }
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
  }
}
}  // namespace

void recordSignals(const std::string& path, bool exitOnTerm) {
  signalLog = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  endOnTerm = exitOnTerm;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
    ::sigaction(sig, &sa, nullptr);
  }
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

bool isWindows() { return false; }

}  // namespace testsys
