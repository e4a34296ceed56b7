/*
 * Turns the build's origin list and port into the helper's defaults.
 */
#include "helper/defaults.h"

namespace helper {

std::vector<std::string> defaultOrigins() {
  // Joined with "," by the build.
  std::vector<std::string> out;
  std::string_view rest = HELPER_DEFAULT_ORIGINS;
  for (;;) {
    auto comma = rest.find(',');
    // With no comma left, npos makes substr take the whole remainder.
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

int defaultPort() { return HELPER_DEFAULT_PORT; }

}  // namespace helper
