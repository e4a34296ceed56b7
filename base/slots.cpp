#include "base/slots.h"

namespace base {

int Slots::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

Slots::Got Slots::acquire(const ContextPtr& ctx, std::chrono::nanoseconds timeout) {
  auto until = Context::Clock::now() + timeout;
  {
    std::lock_guard lock(mu_);
    if (used_ < capacity_) {
      ++used_;
      return Got::slot;
    }
  }
  // Wake this waiter when the context ends; the callback takes mu_, so its notify cannot fall
  // between the check of ctx->done() and the wait. Registered before mu_ is held, because on
  // an ended context it runs at once on this thread.
  OnDone wake(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (used_ < capacity_) {
      ++used_;
      return Got::slot;
    }
    if (ctx->done()) return Got::contextDone;
    if (Context::Clock::now() >= until) return Got::timeout;
    cv_.wait_until(lock, until);
  }
}

void Slots::release() {
  std::lock_guard lock(mu_);
  if (used_ > 0) --used_;
  // Every waiter looks: one whose context has ended leaves without taking the slot.
  cv_.notify_all();
}

}  // namespace base
