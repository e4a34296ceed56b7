// Stands for a unit of the top layer: it may include every layer.
#include "base/os.h"
#include "claude/run.h"
#include "helper/helper.h"
