// The maker's settings, chosen at build time (HELPER_ORIGINS and HELPER_PORT in CMakeLists.txt)
// and built into the exe as its defaults: a maker builds the helper for their own web
// application, and the exe serves it however it is started. Constants; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace helper {

// The origins served when no --origin is given, as the build checked them, in their order.
std::vector<std::string> defaultOrigins();
// The port listened on when no --port is given.
int defaultPort();

}  // namespace helper
