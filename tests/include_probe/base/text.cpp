// Stands for a unit of base that takes constants from the layers above: it compiles and links,
// as nothing of theirs is left to link, and the include check must name both lines.
#include <string_view>

#include "base/status.h"
#include "claude/contract.h"
#include "helper/flags.h"
#include "tests/json_numbers.h"

std::string_view probeName() { return helper::programName; }
std::string_view probeOption() { return claude::partialMessagesOption; }
