// Threads with a stack of the program's own size, whatever the environment says: a POSIX
// thread otherwise takes RLIMIT_STACK, which `ulimit -s` lowers, and the threads that parse
// JSON need room for the parser's depth bound. Any thread may start one; one Thread object is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace base {

// JSON nested to the parser's depth bound (10,000 levels) takes about 650 KiB of stack on the
// way in and out with GCC on Linux, more than 2 MiB with MinGW's; sanitizer builds pad every
// frame with red zones. Only the pages a thread touches are ever committed.
#ifdef HELPER_SANITIZED
inline constexpr std::size_t threadStack = std::size_t{32} << 20;
#else
inline constexpr std::size_t threadStack = std::size_t{8} << 20;
#endif

class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs fn on a new thread with a stack of threadStack bytes; false when none could be had.
  bool start(std::function<void()> fn);
  // Waits for it to end; nothing when it was not started or was detached.
  void join();
  // Lets it run on its own.
  void detach();

 private:
  std::uintptr_t handle_ = 0;
  bool started_ = false;
};

}  // namespace base
