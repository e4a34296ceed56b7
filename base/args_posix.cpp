/*
 * Copies the arguments after the program name, bytes unchanged.
 */
#include "base/args.h"

namespace base {

std::vector<std::string> commandArgs(int argc, char** argv) {
  if (argc <= 0) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace base
