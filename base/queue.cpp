#include "base/queue.h"

#include <iterator>
#include <utility>

namespace base {

bool Queue::enter(const ContextPtr& ctx, std::chrono::nanoseconds timeout, Ahead ahead, Done done) {
  auto w = std::make_shared<waiter>();
  ContextPtr until;
  {
    std::lock_guard lock(mu_);
    if (used_ < capacity_) {
      ++used_;
      return true;
    }
    w->ahead = std::move(ahead);
    w->done = std::move(done);
    w->until = until = Context::WithTimeout(ctx, timeout);
    w->at = line_.insert(line_.end(), w);
    if (w->ahead) w->ahead(line_.size() - 1);
  }
  // Registered off the lock: on a context that has ended already it runs here and now (and
  // `done` with it). A waiter that got its slot meanwhile has ended `until`: the same.
  std::uint64_t hook = until->onDone([this, weak = std::weak_ptr<waiter>(w)] {
    if (auto w = weak.lock()) leave(w);
  });
  std::lock_guard lock(mu_);
  if (w->waiting) w->hook = hook;
  return false;
}

void Queue::leave(const std::shared_ptr<waiter>& w) {
  {
    std::lock_guard lock(mu_);
    if (!w->waiting) return;
    w->waiting = false;
    auto next = line_.erase(w->at);
    tellPlaces(next);
  }
  finish(w, w->until->err() == Err::deadlineExceeded ? Got::timeout : Got::contextDone);
}

void Queue::release() {
  std::shared_ptr<waiter> first;
  {
    std::lock_guard lock(mu_);
    if (line_.empty()) {
      if (used_ > 0) --used_;
      return;
    }
    // The slot passes straight to the first waiter.
    first = line_.front();
    first->waiting = false;
    line_.pop_front();
    tellPlaces(line_.begin());
  }
  finish(first, Got::slot);
}

void Queue::tellPlaces(line::iterator from) {
  std::size_t place = static_cast<std::size_t>(std::distance(line_.begin(), from));
  for (auto it = from; it != line_.end(); ++it, ++place) {
    if ((*it)->ahead) (*it)->ahead(place);
  }
}

void Queue::finish(const std::shared_ptr<waiter>& w, Got got) {
  // The hook may be running now, on the thread that ended the context, and waiting for mu_:
  // it finds the waiter gone. Stopping it waits for it, so this runs off the lock.
  std::uint64_t hook;
  {
    std::lock_guard lock(mu_);
    hook = std::exchange(w->hook, 0);
  }
  if (hook != 0) w->until->stopOnDone(hook);
  ContextPtr until = std::move(w->until);
  Done done = std::move(w->done);
  w->ahead = nullptr;
  until->cancel();  // its deadline goes now, not in 90 s
  done(got);
}

}  // namespace base
