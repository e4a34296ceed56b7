// What the completion benchmarks send and what the helper turns it into: the request body, the
// argument vector and the standard-input line the fake claude gets, so that the floor gives
// the fake exactly what the helper gives it; the floor's own run of the fake; and the fake's
// scripts. Bench-only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "programs.h"

namespace bench {

struct Picture {
  std::string mediaType;
  std::string data;  // base64
};

struct Completion {
  std::string system;
  std::vector<std::string> texts;  // text parts first, then the pictures
  std::vector<Picture> pictures;
  std::string schema;  // compact JSON
  std::string model = "sonnet";
  std::string effort = "low";
};

// The request body, as a page would send it.
std::string requestBody(const Completion& c);
// The line the helper writes to the program's standard input for this request.
std::string stdinLine(const Completion& c);

// The floor of a completion: the fake started by a plain posix_spawn with the arguments,
// environment and work folder (`workdir`, the served helper's) the helper gives it for `c`, its
// system text in a prompt file of the floor's own. The helper makes the work folder at its
// first completion: run one before the floor's.
class Floor {
 public:
  Floor(const Completion& c, std::string workdir);
  // One run, fed `line` while both outputs are drained.
  SpawnResult run(std::string_view line) const;

 private:
  TempDir promptDir_;
  std::vector<std::string> args_, env_;
  std::string cwd_;
};

// `n` pictures whose base64 data add up to about `totalBytes`.
std::vector<Picture> pictures(std::size_t n, std::size_t totalBytes);

// One result event line, as claude prints at the end of a run.
std::string resultLine();

// Scripts in the fake's folder: completions print one result event after reading all of their
// input (or first sleep `sleepBeforeMs`, -1 for ever); the health probes answer as a logged-in
// installation. The folder is named to this process's children (the helper among them).
void writeScripts(const std::string& fakeDir, int sleepBeforeMs = 0);

// The helper program started with the fake claude (testutil::ServedHelper), its scripts those
// of writeScripts.
struct ServedHelper : testutil::ServedHelper {
  ServedHelper(int parallel, int sleepBeforeMs);
  // It answered; when not, this has said so on standard error.
  bool ok() const;

  long pid = -1;  // the helper's process
};
// Removes what the fake recorded, so the next run records at the same place.
void clearRecords(const std::string& fakeDir);

}  // namespace bench
