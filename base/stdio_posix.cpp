#include "base/stdio.h"

namespace base {

void prepareStdStreams() {}

}  // namespace base
