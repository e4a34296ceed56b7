// Cancellation context: a token that ends once, when it is canceled (the client went away, or
// its owner released it), when its deadline passes, or when its parent ends. Every wait in the
// program wakes on one. Shared by pointer; every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace base {

enum class Err { none, canceled, deadlineExceeded };

// "context canceled" / "context deadline exceeded" / "".
const char* errText(Err e);

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // A context that never ends by itself (it can still be canceled).
  static ContextPtr Background();
  // A child that ends with its parent, or when canceled.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends, as deadlineExceeded, at `deadline`.
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context as canceled; nothing when it has ended already.
  void cancel();
  bool done() const;
  // Why it ended: the first cause wins.
  Err err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Runs fn once when the context ends: at once, on this thread, when it has ended already,
  // otherwise on the thread that ends it. Returns an id for stopOnDone.
  std::uint64_t onDone(Callback fn);
  // After this returns, the callback is neither running (on another thread) nor will run.
  void stopOnDone(std::uint64_t id);

  // Wait until the context ends, or until `until` passes; returns done().
  bool waitUntil(Clock::time_point until) const;
  void wait() const;

  // Ends the context with `why`; the first call wins. Used by deadlines and parents.
  void end(Err why);

 private:
  friend class ContextTesting;  // base/context_testing.h, for tests

  Context() = default;
  static ContextPtr child(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Err err_ = Err::none;
  std::optional<Clock::time_point> deadline_;
  std::map<std::uint64_t, Callback> callbacks_;
  std::uint64_t nextId_ = 1;
  std::uint64_t firingId_ = 0;  // callback running now, 0 for none
  std::thread::id firingThread_;

  // Link to the parent, undone on destruction so a long-lived parent does not collect
  // callbacks of children that are gone.
  ContextPtr parent_;
  std::uint64_t parentHook_ = 0;
  std::uint64_t timerId_ = 0;
};

// Registers a callback for the lifetime of the object (RAII around onDone/stopOnDone).
class OnDone {
 public:
  OnDone(const ContextPtr& ctx, Context::Callback fn)
      : ctx_(ctx), id_(ctx->onDone(std::move(fn))) {}
  ~OnDone() { ctx_->stopOnDone(id_); }
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  ContextPtr ctx_;
  std::uint64_t id_;
};

}  // namespace base
