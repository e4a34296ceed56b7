// A memory budget shared by the requests in flight, and the share of it that one request holds:
// sized by what the request really keeps (its body while read, what it holds while it waits,
// its input while it runs), grown and shrunk as that changes, given back when it ends. The
// budget is used from any thread; a share from one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace base {

class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(); }

 private:
  friend class Share;
  bool take(std::size_t n);
  void give(std::size_t n);

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class Share {
 public:
  // Holds the budget: a request may outlive the server whose budget it counts against.
  explicit Share(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}
  ~Share() { budget_->give(size_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Makes the share `n` bytes. Growing fails, and changes nothing, when the budget has not the
  // room left; shrinking always succeeds.
  bool resize(std::size_t n);
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<Budget> budget_;
  std::size_t size_ = 0;
};

}  // namespace base
