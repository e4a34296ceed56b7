// The run slots of completions: a fixed number of slots and a first-come-first-served line of
// requests waiting for one. A waiter holds no thread: it is a callback, woken alone when its
// turn comes, and a deadline context (one thread serves every deadline of the process) for its
// time limit. Any thread may enter, release or end a waiter's context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace base {

class Queue {
 public:
  enum class Got { slot, contextDone, timeout };
  // Called once, off the queue's lock, when a waiter leaves the line: with a slot (the
  // releasing thread calls it), or because its context ended or its time passed.
  using Done = std::function<void(Got)>;
  // The number of waiters that will get a slot before this one: when it starts to wait and at
  // every change, in order, under the queue's lock (so it must be quick and must not call the
  // queue).
  using Ahead = std::function<void(std::size_t)>;

  explicit Queue(int capacity) : capacity_(capacity > 1 ? capacity : 1) {}
  int capacity() const { return capacity_; }

  // True when a slot was free and is now taken (neither callback is called then). A free slot
  // is taken even when the context has already ended. Otherwise the request waits in line at
  // most `timeout`, and `done` tells how that ended.
  bool enter(const ContextPtr& ctx, std::chrono::nanoseconds timeout, Ahead ahead, Done done);
  // Frees a slot taken by enter or given by `done`: the first waiter gets it.
  void release();

 private:
  struct waiter {
    Ahead ahead;
    Done done;
    ContextPtr until;  // the request's context with the time limit
    std::uint64_t hook = 0;
    bool waiting = true;
    std::list<std::shared_ptr<waiter>>::iterator at;
  };
  using line = std::list<std::shared_ptr<waiter>>;

  void leave(const std::shared_ptr<waiter>& w);
  // Under mu_: tells the waiters from `from` on their new places.
  void tellPlaces(line::iterator from);
  void finish(const std::shared_ptr<waiter>& w, Got got);

  const int capacity_;
  std::mutex mu_;
  int used_ = 0;
  line line_;
};

}  // namespace base
