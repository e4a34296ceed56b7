/*
 * A share charges or returns only the difference to one atomic counter, so threads need no lock.
 */
#include "base/budget.h"

namespace base {

bool Budget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    // Subtracts because used + n could wrap: limit 100, used 90, n 20 gives 90 > 80, refused.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void Budget::give(std::size_t n) { used_.fetch_sub(n); }

bool Share::resize(std::size_t n) {
  if (n > size_) {
    if (!budget_->take(n - size_)) return false;
  } else {
    budget_->give(size_ - n);
  }
  size_ = n;
  return true;
}

}  // namespace base
