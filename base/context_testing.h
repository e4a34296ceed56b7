// What a context holds for others, for tests alone: they show with it that children which are
// gone leave nothing behind. The program itself never asks. Callable from any thread.
#pragma once

#include <cstddef>

#include "base/context.h"

namespace base {

class ContextTesting {
 public:
  // The callbacks still waiting for `ctx` to end (each living child holds one on its parent).
  static std::size_t waitingCallbacks(const Context& ctx);
  // The deadlines of the process not yet reached.
  static std::size_t pendingDeadlines();
};

}  // namespace base
