// Stands for a header of claude that reaches up into helper, in another spelling of the include
// line; the includes of its own layer and of base, and the one in a comment, are fine.
#pragma once

#include "base/os.h"
#include "claude/run.h"
// #include "helper/workdir.h"
// clang-format off
#  include <helper/defaults.h>
// clang-format on
