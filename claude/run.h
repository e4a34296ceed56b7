// One run of the claude program: the work folder, the child's environment (forced entry first,
// secrets dropped), standard input, what is kept of both outputs, killed with its whole tree
// when the context ends.
// Callable from several threads at once; runs share nothing but the work folder.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/status.h"

namespace claude {

struct runResult {
  std::int64_t exitCode = -1;  // -1 when the program never started; never negative once it ran
  std::string out;  // the end of standard output: all of it up to keptTailBytes (output.h)
  std::string err;  // the end of standard error, the same way
  // The start of standard output: its first keptTailBytes, where a short answer's first line
  // is (a version), however much follows.
  std::string outStart;
  std::string resultLine;  // standard output's last result event line, or empty
  // How the run ended: ok for exit status 0. The failures callers branch on: notStarted (the
  // program never ran; exitCode -1) and outOfMemory (the output could not be kept: the run was
  // ended for it). A run that ran and ended otherwise (an exit status other than 0, a signal,
  // the context's end) is failed, its message saying how.
  base::Status status;
};

// Lines of standard output handed on as they arrive, parsed: each line that is a JSON object
// once the white space at both ends is removed, its numbers as doubles. A line that begins with
// "{" but is longer than `limit` (from that "{" to its end, white space after it included), or
// that there was no memory to read, is not read: the sink hears only that one was skipped
// (nullptr). The object lasts for the call only. `end`, when set, follows the lines of each
// read of the output, so that what they made can go on in one piece. `started`, when set, is
// called once the program has started, before any of its lines; never for a run that did not
// start (notStarted). Called on the run's thread.
struct LineSink {
  std::size_t limit = 0;
  std::function<void(const boost::json::object* event)> fn;
  std::function<void()> end;
  std::function<void()> started;
};

// The child's environment from the parent's: the forced entry first, then the parent's
// entries in order without the dropped names (any case) and without the forced name (exact).
std::vector<std::string> childEnv(const std::vector<std::string>& parentEnv);

// Runs `path` with `args` in `workdir` (created 0700 when missing). `input` none gives the
// child the null device as standard input. A relative `path` is taken against the helper's
// own current folder, not the work folder.
runResult run(const base::ContextPtr& ctx, const std::string& workdir, const std::string& path,
              const std::vector<std::string>& args, std::optional<std::string_view> input,
              const LineSink& lines = {});

}  // namespace claude
