// A counting semaphore whose acquire waits on a context and a timeout at the same time: the
// run slots of completions. Any thread may acquire and release.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace base {

class Slots {
 public:
  enum class Got { slot, contextDone, timeout };

  explicit Slots(int capacity) : capacity_(capacity) {}
  int capacity() const { return capacity_; }
  int inUse() const;

  // Takes a slot, or gives up when the context ends or the timeout passes, whichever comes
  // first. A free slot is taken even when the context has already ended.
  Got acquire(const ContextPtr& ctx, std::chrono::nanoseconds timeout);
  void release();

 private:
  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int used_ = 0;
};

}  // namespace base
