#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

#include "base/memory.h"

namespace base {

// glibc raises its mapping threshold to the size of each large block freed (up to 32 MiB),
// so that after one 30 MiB request the buffers of the next come from the thread's heap, and
// stay there once freed: each thread's heap then keeps tens of MiB. A fixed threshold also
// fixes the trim threshold, so freed heap tops go back too.
void returnLargeBlocks() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

// glibc makes a new arena for each thread that finds the others busy, up to eight per core,
// and never gives one back. Two are plenty for threads that mostly wait.
void limitThreadHeaps() { mallopt(M_ARENA_MAX, 2); }

void reserveLarge(std::string& s, std::size_t size) {
  s.reserve(size);
  if (size < 256 * 1024) return;
  // Advice only: where large pages are off, or the system predates the advice, pages are
  // mapped one fault at a time as before. Only the room not yet written to is advised.
  constexpr std::uintptr_t small = 4096, large = std::uintptr_t{2} << 20;
  auto from = reinterpret_cast<std::uintptr_t>(s.data()) + s.size();
  auto to = reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity();
  auto largeFrom = (from + large - 1) & ~(large - 1), largeTo = to & ~(large - 1);
  if (largeFrom < largeTo) {
    ::madvise(reinterpret_cast<void*>(largeFrom), largeTo - largeFrom, MADV_HUGEPAGE);
  }
  // Mapped in one call rather than in a fault per page.
  auto smallFrom = (from + small - 1) & ~(small - 1), smallTo = to & ~(small - 1);
  if (smallFrom < smallTo) {
    ::madvise(reinterpret_cast<void*>(smallFrom), smallTo - smallFrom, MADV_POPULATE_WRITE);
  }
}

}  // namespace base
