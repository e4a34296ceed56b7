#include "base/stdio.h"

namespace base {

// A POSIX program always has its three descriptors (perhaps on /dev/null): nothing to do.
void prepareStdStreams() {}

}  // namespace base
