// The streamed completion beside its floors: the time from the fake claude writing an event
// line to the page's socket receiving its record, beside the same line piped straight to a
// plain reader; the helper's peak memory while a page reads 10 KiB/s of a run that writes
// 200 MiB of events; and the helper's CPU time per byte of a 1 GiB streamed run, beside `cat`
// putting the same bytes into a socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench.h"
#include "bench/completion.h"
#include "fake_claude.h"
#include "stream_reader.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

double nowNs() {
  return static_cast<double>(
      std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The fake started with `FAKE_CLAUDE_DIR` as this process has it, its standard output on
// `outFd`; its pid.
pid_t startFake(int outFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* argv[] = {FAKE_CLAUDE, "-p", nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, FAKE_CLAUDE, &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Event latencies through a plain pipe: the fake's lines read as they come.
std::vector<double> pipeLatencies() {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = startFake(p[1]);
  ::close(p[1]);
  std::vector<double> ms;
  std::string buf;
  char chunk[65536];
  for (ssize_t n; (n = ::read(p[0], chunk, sizeof chunk)) > 0;) {
    double at = nowNs();
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = buf.find('\n')) != std::string::npos; buf.erase(0, lf + 1)) {
      std::size_t t = buf.find("\"t\":");
      if (t < lf) ms.push_back((at - std::atof(buf.c_str() + t + 4)) / 1e6);
    }
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms;
}

std::vector<double> streamLatencies(std::uint16_t port, const std::string& body) {
  testutil::StreamReader s(port, bench::streamRequest(port, body));
  std::vector<double> ms;
  while (auto r = s.next(30s)) {
    double at = nowNs();
    if (r->at("type") != "event" || !r->at("event").as_object().contains("t")) continue;
    ms.push_back((at - r->at("event").at("t").to_number<double>()) / 1e6);
  }
  return ms;
}

// CPU seconds of `cat` moving the fake's output from a pipe into a loopback socket that a
// thread of this process drains.
double catSeconds(std::size_t& moved) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  int out = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  moved = 0;
  std::thread drain([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) > 0;)
      moved += static_cast<std::size_t>(n);
  });
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t fake = startFake(p[1]);
  ::close(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  const char* argv[] = {"cat", nullptr};
  pid_t cat = -1;
  posix_spawnp(&cat, "cat", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  ::close(out);
  int status = 0;
  rusage use{};
  ::wait4(cat, &status, 0, &use);
  ::waitpid(fake, &status, 0);
  drain.join();
  ::close(in);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

void writeScript(const std::string& dir, fake::Script s) {
  s.readStdin = false;
  s.stdoutText = bench::resultLine();
  s.writeTo(dir);
}

// The event latency and the memory of a slow reader's stream rows; false when events were lost.
bool latencyAndMemory(bench::ServedHelper& served, const std::string& body, bool least) {
  const std::string& dir = served.fakeDir;
  const int events = least ? 10 : 200;
  // Event latency: events 5 ms apart, each side in turn twice.
  writeScript(dir, {.timedEvents = events, .eventGapMs = 5});
  std::vector<double> viaHelper, viaPipe;
  for (int round = 0; round < 2; ++round) {
    auto h = streamLatencies(served.port, body);
    auto p = pipeLatencies();
    viaHelper.insert(viaHelper.end(), h.begin(), h.end());
    viaPipe.insert(viaPipe.end(), p.begin(), p.end());
    bench::clearRecords(dir);
  }
  if (viaHelper.size() != 2u * events || viaPipe.size() != 2u * events) {
    std::fprintf(stderr, "events lost: %zu through the helper, %zu through the pipe\n",
                 viaHelper.size(), viaPipe.size());
    return false;
  }
  double h = bench::median(viaHelper), f = bench::median(viaPipe);
  double noise = bench::percentile(viaPipe, 0.9) - bench::percentile(viaPipe, 0.1);
  bench::row("event line written to its record received, median (" + std::to_string(2 * events) +
                 " events)",
             bench::fixed(h, 3) + " ms",
             bench::fixed(f, 3) + " ms (pipe; 10th-90th percentile spread " +
                 bench::fixed(noise, 3) + " ms)",
             bench::fixed(h - f, 3, true) + " ms", "at most floor + 0.3 ms", h <= f + 0.3);

  // A page reading 10 KiB/s while claude writes 200 MiB of events.
  const std::size_t flood = static_cast<std::size_t>(least ? 8 : 200) << 20;
  writeScript(dir, {.eventBytes = flood});
  std::this_thread::sleep_for(300ms);
  long idle = bench::procStatus(served.pid, "VmRSS");
  bench::resetPeak(served.pid);
  {
    testutil::StreamReader slow(served.port, bench::streamRequest(served.port, body));
    slow.head();
    auto until = bench::Clock::now() + 120s;
    for (bool finished = false; !finished && bench::Clock::now() < until;) {
      slow.conn().readSome(100ms);  // at most one read of 64 KiB...
      std::this_thread::sleep_for(std::chrono::milliseconds(least ? 100 : 6400));  // 10 KiB/s
      auto rec = fake::Record::read(dir, 0);
      finished = rec && rec->finished;
    }
  }
  long peak = bench::procStatus(served.pid, "VmHWM");
  bench::clearRecords(dir);
  bench::row(
      "peak resident memory, " + std::to_string(flood >> 20) + " MiB of events read at 10 KiB/s",
      bench::fixed(peak / 1024.0, 2) + " MiB", bench::fixed(idle / 1024.0, 2) + " MiB idle",
      bench::fixed((peak - idle) / 1024.0, 2, true) + " MiB",
      "at most idle + 8 MiB (1 MiB of records, 1 MiB line, the run)", peak <= idle + 8 * 1024);

  return true;
}

// The CPU per byte row: 1 GiB of events through the helper, beside cat.
void cpuPerByte(bench::ServedHelper& served, const std::string& body, bool least) {
  const std::string& dir = served.fakeDir;
  // Read as fast as they come.
  const std::size_t gib = least ? std::size_t{16} << 20 : std::size_t{1} << 30;
  writeScript(dir, {.eventBytes = gib});
  double cpu0 = bench::cpuSeconds(served.pid);
  std::size_t received = 0;
  {
    testutil::StreamReader fast(served.port, bench::streamRequest(served.port, body));
    while (auto line = fast.nextLine(30s)) received += line->size() + 1;
  }
  double helperCpu = bench::cpuSeconds(served.pid) - cpu0;
  bench::clearRecords(dir);
  std::size_t moved = 0;
  double catCpu = catSeconds(moved);
  bench::clearRecords(dir);
  double hn = helperCpu / static_cast<double>(gib) * 1e9,
         cn = catCpu / static_cast<double>(moved) * 1e9;
  bench::row(
      "CPU time per byte of a streamed run of " + std::to_string(gib >> 20) + " MiB of events",
      bench::fixed(hn, 2) + " ns/B", bench::fixed(cn, 2) + " ns/B (cat into a socket)",
      bench::fixed(hn / cn, 2) + " ×", "at most 2 ×", hn <= 2 * cn);
  if (received < gib / 2) std::fprintf(stderr, "only %zu bytes of records came\n", received);
}

}  // namespace

int main(int argc, char** argv) {
  // "1": the least work, to show the program still runs (scripts/test bench). "cpu": only the
  // CPU row, for runs in turns with another build.
  const bool least = argc > 1 && std::string(argv[1]) == "1";
  const bool cpuOnly = argc > 1 && std::string(argv[1]) == "cpu";
  bench::ServedHelper served(2, 0);
  if (!served.ok()) return 1;
  bench::Completion c;
  c.system = "Answer in one word.";
  c.texts = {"What colour is the sky?"};
  c.schema = R"({"type":"object"})";
  const std::string body = bench::requestBody(c);

  if (!cpuOnly && !latencyAndMemory(served, body, least)) return 1;
  cpuPerByte(served, body, least);
  return 0;
}
