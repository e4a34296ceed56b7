/*
 * Turns an errno value into text through strerror, with a numbered fallback.
 */
#include <cstring>

#include "base/os_error.h"

namespace base {

std::string osErrorText(unsigned long code) {
  const char* text = std::strerror(static_cast<int>(code));
  return text != nullptr ? text : "error " + std::to_string(code);
}

}  // namespace base
