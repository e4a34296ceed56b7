#include "base/memory.h"

#include <malloc.h>

namespace base {

void tuneMemory() {
  // glibc gives each new thread its own arena, and every request runs on a new thread: after a
  // burst of requests dozens of arenas keep their freed memory. Two are plenty for a program
  // whose threads mostly wait.
  mallopt(M_ARENA_MAX, 2);
  // Left alone, glibc raises its mmap threshold to the size of the largest block freed (up to
  // 32 MiB) and keeps up to twice that at the top of the heap: one large run output would stay
  // resident for good. Fixed thresholds send large blocks to mmap and trim the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace base
