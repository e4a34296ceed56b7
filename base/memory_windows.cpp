#include "base/memory.h"

namespace base {

// The Windows heap gives large blocks back to the system on its own.
void returnLargeBlocks() {}

// Threads share the process heap there already.
void limitThreadHeaps() {}

// Large pages need a privilege that a user's programs do not have by default.
void reserveLarge(std::string& s, std::size_t size) { s.reserve(size); }

}  // namespace base
