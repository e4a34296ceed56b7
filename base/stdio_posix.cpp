#include <signal.h>

#include "base/stdio.h"

namespace base {

// A POSIX program always has its three descriptors (perhaps on /dev/null). One may be a pipe
// whose reader is gone: a write to it must fail with EPIPE, not end the program before it
// listens. Children get the default action back when they start.
void prepareStdStreams() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace base
