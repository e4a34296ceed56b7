// The system's processes as Linux's /proc shows them, for the tests that check what the helper
// and its runs leave running and how much memory they hold. Test-only; Linux only.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_claude.h"

namespace testutil {

// Whether the process still runs. A zombie counts as gone: it runs nothing and holds no pipe,
// and whether the system's first process reaps orphans is not ours to test. An id of 0 or less
// names no process and is never taken for a gone one.
inline bool alive(long long pid) {
  if (pid <= 0) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::string line = fake::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Killing is immediate, but the end of a killed process is seen a moment later.
inline bool goneSoon(long long pid) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 2500 && alive(pid); ++i) std::this_thread::sleep_for(2ms);
  return !alive(pid);
}

// Whether a run's whole tree has ended: the fake, its grandchild and the descendant that left
// its process group, as its record names them; a failure names those that still run.
inline ::testing::AssertionResult treeGoneSoon(const fake::Record& r) {
  std::string running;
  for (auto [what, pid] : {std::pair<const char*, long long>{"fake", r.pid},
                           {"grandchild", r.grandchildPid},
                           {"escapee", r.escapeePid}}) {
    if (!goneSoon(pid)) running += std::string(" ") + what + " " + std::to_string(pid);
  }
  if (running.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still running:" << running;
}

// The ids of the running processes of program `exe` whose environment holds `entry`.
inline std::vector<int> processesOf(const std::string& exe, const std::string& entry) {
  namespace fs = std::filesystem;
  std::vector<int> pids;
  std::error_code ec;
  const fs::path want = fs::canonical(exe, ec);
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    if (fs::read_symlink(it->path() / "exe", lec) != want) continue;
    for (const std::string& e : fake::splitNul(fake::readFile(it->path() / "environ"))) {
      if (e == entry) pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// A /proc/<pid>/status figure in KiB ("VmRSS", "VmHWM"), or a count ("Threads"); -1 when
// unreadable.
inline long statusKiB(int pid, const std::string& item) {
  std::string s = fake::readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = s.find(item + ":");
  return at == std::string::npos ? -1 : std::atol(s.c_str() + at + item.size() + 1);
}

}  // namespace testutil
