/*
 * Sends each line to standard error and flushes it; the folder and file names go unused.
 */
#include <cstdio>

#include "base/log.h"

namespace base {

void writeLog(std::string_view line, std::string_view, std::string_view) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string logFilePath(std::string_view, std::string_view) { return ""; }

}  // namespace base
