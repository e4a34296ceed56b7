#include "claude/arg_limit.h"

#include "claude/command_line.h"

namespace claude {

// The environment block has no such limit; only the command line counts.
overLimit argumentsOverLimit(const std::string& path, const std::vector<std::string>& args) {
  std::size_t length = commandLineLength(path, args);
  return {length > maxCommandLine ? length - maxCommandLine : 0, "characters"};
}

}  // namespace claude
