// The helper's resident memory when idle, and while 500 completions wait for its one run slot
// (a first completion holds it with a fake claude that never ends), with its thread count; and
// what freeing the slot wakes: the helper's context switches until the next run has started.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/bench.h"
#include "bench/completion.h"
#include "fake_claude.h"
#include "stream_reader.h"

int main(int argc, char** argv) {
  int waiting = argc > 1 ? std::atoi(argv[1]) : 500;
  bench::ServedHelper served(1, -1);
  if (!served.ok()) return 1;
  const std::string& fakeDir = served.fakeDir;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idleKiB = bench::procStatus(served.pid, "VmRSS");

  bench::Completion c;
  c.system = "Answer in one word.";
  c.texts = {"What colour is the sky?"};
  c.schema = R"({"type":"object"})";
  std::string body = bench::requestBody(c);

  bench::Client holder(served.port);
  if (!holder.send("POST", "/v1/complete", body) || !fake::Record::waitFor(fakeDir, 0, "argv")) {
    std::fprintf(stderr, "the first completion did not start\n");
    return 1;
  }
  // With one completion running: what the waiting ones add is counted from here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long baseThreads = bench::procStatus(served.pid, "Threads");
  std::vector<std::unique_ptr<bench::Client>> waiters;
  for (int i = 0; i < waiting; ++i) {
    waiters.push_back(std::make_unique<bench::Client>(served.port));
    if (!waiters.back()->send("POST", "/v1/complete", body)) return 1;
  }
  // A last one, streamed, is told how many wait before it: all of them once they are in line
  // (each request's body is read and checked on a thread that ends when it starts to wait).
  long threads = 0, most = 0;
  std::size_t ahead = 0;
  auto until = bench::Clock::now() + std::chrono::seconds(20);
  while (ahead < static_cast<std::size_t>(waiting) && bench::Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    most = std::max(most, bench::procStatus(served.pid, "Threads"));
    testutil::StreamReader probe(served.port, bench::streamRequest(served.port, body));
    auto r = probe.next(std::chrono::seconds(5));
    if (r && r->contains("ahead")) ahead = static_cast<std::size_t>(r->at("ahead").as_int64());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  threads = bench::procStatus(served.pid, "Threads");
  long waitingKiB = bench::procStatus(served.pid, "VmRSS");

  // The slot frees: the first waiter's run starts, and only that wakes.
  long before = bench::contextSwitches(served.pid);
  if (auto rec = fake::Record::read(fakeDir, 0); rec && rec->pid > 0) {
    ::kill(static_cast<pid_t>(rec->pid), SIGKILL);
  }
  bool next = fake::Record::waitFor(fakeDir, 1, "argv", std::chrono::seconds(10));
  long woke = bench::contextSwitches(served.pid) - before;

  for (auto& w : waiters) w->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  holder.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int n = 0, count = fake::Record::count(fakeDir); n < count; ++n) {
    if (auto rec = fake::Record::read(fakeDir, n); rec && rec->pid > 0 && !rec->finished) {
      ::kill(static_cast<pid_t>(rec->pid), SIGKILL);
    }
  }

  bench::row("resident memory, idle", bench::fixed(idleKiB / 1024.0, 2) + " MiB", "", "",
             "at most 4 MiB", idleKiB <= 4096);
  bench::row(std::string("resident memory, ") + std::to_string(waiting) +
                 " completions waiting for one slot",
             bench::fixed(waitingKiB / 1024.0, 2) + " MiB", "", "", "at most 24 MiB",
             waitingKiB <= 24 * 1024);
  long extra = threads - baseThreads;
  bench::row(std::string("threads while ") + std::to_string(waiting) + " wait (most seen)",
             std::to_string(threads) + " (" + std::to_string(most) + ")",
             std::to_string(baseThreads) + " with one running",
             bench::fixed(static_cast<double>(extra), 0, true) + " for " + std::to_string(waiting) +
                 " waiting",
             "at most parallel + 4 = 5", threads <= 5);
  bench::row(std::string("context switches of the helper from freeing the slot to the next run, ") +
                 std::to_string(waiting) + " waiting",
             next ? std::to_string(woke) : "no next run", "", "", "one waiter woken (no burst)",
             next && woke < 50);
  return 0;
}
