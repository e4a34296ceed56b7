#include "base/memory.h"

namespace base {

// The Windows heap returns large blocks to the system when they are freed and has no
// per-thread pools: nothing to set.
void tuneMemory() {}

}  // namespace base
