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

void returnFreeMemory() { malloc_trim(0); }

void reserveLarge(std::string& s, std::size_t size) {
  s.reserve(size);
  // Only whole large pages inside the untouched block can be asked for; a block smaller than
  // two of them has few or none.
  constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
  if (size < 2 * page) return;
  auto begin = reinterpret_cast<std::uintptr_t>(s.data()) + s.size();
  auto end = reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity();
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  // Advice only: where large pages are off or unavailable, small ones serve as before.
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace base
