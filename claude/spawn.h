// Starts a child process hidden, feeds its standard input while draining both outputs, waits
// for it, and kills its whole tree (POSIX: process group; Windows: Job object) as soon as the
// context ends. Callable from any thread; children never inherit each other's handles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "claude/run.h"

namespace claude {

struct spawnSpec {
  std::string path;                       // absolute path of the program
  std::vector<std::string> args;          // arguments after the program name
  std::vector<std::string> env;           // the child's whole environment, "NAME=value"
  std::string cwd;                        // the child's current folder
  std::optional<std::string_view> input;  // none: the null device
};

// exitCode -1 and an error when it never started; otherwise the exit code (POSIX: 128 +
// signal when killed by one; Windows: the code read as unsigned 32 bits), both outputs, and an
// error for a non-zero exit or a run ended by the context.
runResult spawn(const base::ContextPtr& ctx, const spawnSpec& job);

}  // namespace claude
