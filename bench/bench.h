// Shared by the benchmark programs: a blocking loopback HTTP client, the plain spawn that is the
// floor of every run, a process's memory and thread counts, and order statistics. Bench-only;
// each object is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A fresh folder under the system's temporary folder, removed with its contents on destruction.
using testutil::TempDir;

// One field of /proc/<pid>/status as a number (VmRSS and VmHWM in KiB, Threads); -1 when absent.
long procStatus(long pid, std::string_view field);
// Context switches of every thread of the process (voluntary and not), the ended ones too
// as far as /proc keeps them.
long contextSwitches(long pid);
// A streamed completion request for `body`, as a page sends it.
std::string streamRequest(std::uint16_t port, std::string_view body);
// CPU time of the process so far (user + system, every thread), in seconds.
double cpuSeconds(long pid);
// Lets VmHWM start again from the present resident size.
bool resetPeak(long pid);

struct Reply {
  int status = 0;
  std::string body;
};

// One keep-alive HTTP/1.1 connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const;
  // Writes the whole request; when it returns the last body byte is with the kernel.
  bool send(std::string_view method, std::string_view target, std::string_view body = {});
  std::optional<Reply> read();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SpawnResult {
  int exitCode = -1;  // -1: did not start
  std::string out;
  std::string err;
};

// The floor of a run: `path` started by posix_spawn with `args`, `env` and `cwd`, fed `input`
// while both outputs are drained, then waited for.
SpawnResult spawnFeedDrain(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& cwd,
                           std::string_view input);

// The value below which a fraction `p` (0..1) of the samples lie (nearest rank).
double percentile(std::vector<double> samples, double p);
inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

// A table row of the benchmark's report: figure, helper, floor, comparison, goal, met.
void row(std::string_view figure, std::string_view helper, std::string_view floor,
         std::string_view comparison, std::string_view goal, bool met);
// `v` with `decimals` decimals, and a sign also when positive if `sign`.
std::string fixed(double v, int decimals, bool sign = false);

}  // namespace bench
