// The helper's resident memory when idle, and while 500 completions wait for its one run slot
// (a first completion holds it with a fake claude that never ends), with its thread count.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/bench.h"
#include "bench/completion.h"
#include "fake_claude.h"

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
  // Every request has its thread once the thread count stops growing.
  long threads = 0;
  auto until = bench::Clock::now() + std::chrono::seconds(20);
  for (long last = -1; bench::Clock::now() < until; last = threads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    threads = bench::procStatus(served.pid, "Threads");
    if (threads == last && threads >= baseThreads + waiting) break;
  }
  long waitingKiB = bench::procStatus(served.pid, "VmRSS");

  // The waiters leave first, so that none of them gets the slot when the first one ends.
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
  bench::row(
      std::string("threads while ") + std::to_string(waiting) + " wait", std::to_string(threads),
      std::to_string(baseThreads) + " with one running",
      std::string("+") + std::to_string(extra) + " for " + std::to_string(waiting) + " waiting",
      "at most one per waiting request", extra <= waiting);
  return 0;
}
