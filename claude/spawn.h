// Starts a child process hidden, feeds its standard input while reading both outputs (keeping
// what output.h says), waits for it, and kills its whole tree when it ends or the context does.
// Windows: a Job object holds the tree. Linux: the run's process group, and with
// containRunTrees whatever left it too. Callable from any thread; children never inherit each
// other's handles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "claude/run.h"

namespace claude {

// What a child process is to be: its program, arguments, environment, folder and input.
struct childJob {
  std::string path;                       // absolute path of the program
  std::vector<std::string> args;          // arguments after the program name
  std::vector<std::string> env;           // the child's whole environment, "NAME=value"
  std::string cwd;                        // the child's current folder
  std::optional<std::string_view> input;  // none: the null device
  const LineSink* lines = nullptr;        // standard output's lines as they arrive, when set
};

// Linux: makes the process the subreaper of its runs' descendants, so that one that left its
// run's process group (setsid, a double fork) still comes to it and is killed when its run
// ends: every child of the process that no run started is then taken for a finished run's
// leftover. For a program that starts children only through spawn (the helper, at start-up,
// and its tests); without it, other children are left alone and such escapees outlive their
// run. Windows: nothing to do, a Job object holds each tree.
void containRunTrees();

// exitCode -1 and a notStarted status when it never started; otherwise the exit code (POSIX:
// 128 + signal when killed by one; Windows: the code read as unsigned 32 bits), what was kept
// of both outputs, and a failed status for a non-zero exit or a run ended by the context, or
// outOfMemory for output there was no memory for (the child is killed then). Once the child has
// ended, what its descendants still write is read only for a moment: a run ends with its child.
runResult spawn(const base::ContextPtr& ctx, const childJob& job);

}  // namespace claude
