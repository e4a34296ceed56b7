#include <malloc.h>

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

}  // namespace base
