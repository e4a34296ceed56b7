#include "claude/run.h"

#include "base/os.h"
#include "base/text.h"
#include "claude/contract.h"
#include "claude/spawn.h"

namespace claude {

std::vector<std::string> childEnv(const std::vector<std::string>& parentEnv) {
  std::vector<std::string> env;
  env.reserve(parentEnv.size() + forcedEnv.size());
  for (const forcedVar& f : forcedEnv) env.emplace_back(f.entry);
  for (const std::string& entry : parentEnv) {
    std::string_view name(entry);
    name = name.substr(0, name.find('='));
    bool dropped = false;
    for (const forcedVar& f : forcedEnv) dropped = dropped || name == f.name;
    for (std::string_view d : droppedEnv) dropped = dropped || base::equalFoldASCII(name, d);
    if (!dropped) env.push_back(entry);
  }
  return env;
}

runResult run(const base::ContextPtr& ctx, const std::string& workdir, const std::string& path,
              const std::vector<std::string>& args, std::optional<std::string_view> input,
              const LineSink& lines) {
  // A plain failure to create the folder is left to the start, which then fails on the missing
  // folder; a folder that exists but is not ours must not be used at all.
  if (base::Status dir = base::makePrivateDir(workdir); dir.code == base::Code::unsafe) {
    runResult r;
    r.status = base::Status::Error(base::Code::notStarted, dir.message);
    return r;
  }
  childJob job;
  // The child starts in the work folder, so a relative path must be resolved here, against
  // the folder where find checked it.
  job.path = base::absolutePath(path);
  if (!base::isAbsolute(job.path)) {
    // Without the helper's own folder the path would be taken against the work folder and
    // name another file.
    runResult r;
    r.status = base::Status::Error(
        base::Code::notStarted, "fork/exec " + path + ": the current folder cannot be determined");
    return r;
  }
  job.args = args;
  job.env = childEnv(base::environment());
  job.cwd = workdir;
  job.input = input;
  job.lines = &lines;
  return spawn(ctx, job);
}

}  // namespace claude
