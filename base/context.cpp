#include "base/context.h"

#include "base/context_testing.h"

#include <utility>
#include <vector>

namespace base {

namespace {

// One thread serves every deadline of the process: a context with a deadline costs an entry
// in a map, not a thread or a timer object of its own.
class Timers {
 public:
  static Timers& get() {
    static Timers* t = new Timers;  // never destroyed: the thread may outlive static destructors
    return *t;
  }

  std::uint64_t add(Context::Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    std::uint64_t id = nextId_++;
    auto it = queue_.emplace(at, Entry{id, std::move(ctx)});
    index_.emplace(id, it);
    // The thread is woken only when it would sleep past the new time. A removed entry leaves
    // it sleeping until that entry's time (unless it was the last), so in a stream of
    // completions, each run deadline later than the one removed before it, adding a deadline
    // wakes no thread.
    if (at < wakeAt_) cv_.notify_one();
    return id;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(it->second);
    index_.erase(it);
    // The last deadline gone: the thread would wake at its time for nothing, while the helper
    // may be idle by then. Better now, while it is busy.
    if (queue_.empty() && wakeAt_ != Context::Clock::time_point::max()) cv_.notify_one();
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<Context> ctx;
  };
  using Queue = std::multimap<Context::Clock::time_point, Entry>;

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wakeAt_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        wakeAt_ = Context::Clock::time_point::min();
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        // A copy: the entry may be removed while this waits, and the wait reads its time again.
        Context::Clock::time_point at = wakeAt_ = first->first;
        cv_.wait_until(lock, at);
        wakeAt_ = Context::Clock::time_point::min();
        continue;
      }
      std::weak_ptr<Context> ctx = std::move(first->second.ctx);
      index_.erase(first->second.id);
      queue_.erase(first);
      lock.unlock();
      if (auto c = ctx.lock()) c->end(Err::deadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::map<std::uint64_t, Queue::iterator> index_;
  std::uint64_t nextId_ = 1;
  bool started_ = false;
  // When the thread wakes next by itself; min() while it is awake and will look at the queue
  // before it sleeps again.
  Context::Clock::time_point wakeAt_ = Context::Clock::time_point::min();
};

}  // namespace

const char* errText(Err e) {
  switch (e) {
    case Err::canceled:
      return "context canceled";
    case Err::deadlineExceeded:
      return "context deadline exceeded";
    case Err::none:
      break;
  }
  return "";
}

ContextPtr Context::Background() { return ContextPtr(new Context); }

ContextPtr Context::WithCancel(const ContextPtr& parent) { return child(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  if (auto d = parent->deadline(); d && *d < deadline) deadline = *d;
  return child(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr Context::child(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr c(new Context);
  c->deadline_ = deadline;
  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  Context* p = parent.get();
  c->parentHook_ = parent->onDone([weak, p] {
    if (auto self = weak.lock()) self->end(p->err());
  });
  if (deadline) {
    // The parent may end the child on another thread from here on: the timer is set under the
    // child's lock, so end() either comes first (no timer) or finds the timer to remove.
    std::unique_lock lock(c->mu_);
    if (c->err_ == Err::none) {
      if (Clock::now() >= *deadline) {
        lock.unlock();
        c->end(Err::deadlineExceeded);
      } else {
        c->timerId_ = Timers::get().add(*deadline, weak);
      }
    }
  }
  return c;
}

Context::~Context() {
  if (parent_ && parentHook_ != 0) parent_->stopOnDone(parentHook_);
  if (timerId_ != 0) Timers::get().remove(timerId_);
}

void Context::cancel() { end(Err::canceled); }

void Context::end(Err why) {
  std::unique_lock lock(mu_);
  if (err_ != Err::none || why == Err::none) return;
  err_ = why;
  cv_.notify_all();
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    firingId_ = it->first;
    firingThread_ = std::this_thread::get_id();
    Callback fn = std::move(it->second);
    callbacks_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    firingId_ = 0;
    cv_.notify_all();
  }
  std::uint64_t timer = std::exchange(timerId_, 0);
  lock.unlock();
  if (timer != 0) Timers::get().remove(timer);
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return err_ != Err::none;
}

Err Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::uint64_t Context::onDone(Callback fn) {
  std::unique_lock lock(mu_);
  if (err_ != Err::none) {
    lock.unlock();
    fn();
    return 0;
  }
  std::uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::stopOnDone(std::uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Already taken by end(): wait until it has run, unless we are that callback.
  cv_.wait(lock, [&] { return firingId_ != id || firingThread_ == std::this_thread::get_id(); });
}

std::size_t ContextTesting::waitingCallbacks(const Context& ctx) {
  std::lock_guard lock(ctx.mu_);
  return ctx.callbacks_.size();
}

std::size_t ContextTesting::pendingDeadlines() { return Timers::get().size(); }

bool Context::waitUntil(Clock::time_point until) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [&] { return err_ != Err::none; });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_ != Err::none; });
}

}  // namespace base
