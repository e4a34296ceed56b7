#include "claude/contain_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "claude/spawn.h"

namespace claude {

namespace {

// The children that runs started and have not reaped yet. Every other child of the helper is
// what a finished run left behind: the helper is the subreaper of its runs' trees, so a
// descendant whose parent ended comes to it once the run's own child has ended.
struct children {
  std::mutex mu;  // held from a start until its child is listed, and through a sweep
  std::multiset<pid_t> runs;
};
children& runChildren() {
  static children c;
  return c;
}

// Set once by containRunTrees: until then the process's other children are none of spawn's
// business.
std::atomic<bool> contained{false};

// Reads a small /proc file whole; false when it cannot be read.
bool readProc(const char* path, char* buf, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n < 0) return false;
  buf[n] = '\0';
  return true;
}

// The helper's children by their parent thread, as the system lists them; false where it does
// not. This is a few small reads, where the whole process table costs milliseconds.
bool childrenByThread(std::vector<pid_t>& out) {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool listed = true;
  char path[300], list[4096];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/self/task/%s/children", e->d_name);
    if (!readProc(path, list, sizeof list)) {
      listed = listed && errno != ENOENT;  // gone with its thread, or not offered at all
      continue;
    }
    // A thread with more children than the buffer holds is read in full from the table.
    if (std::strlen(list) >= sizeof list - 32) listed = false;
    for (char* p = list; *p != '\0';) {
      char* end = nullptr;
      long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      out.push_back(static_cast<pid_t>(pid));
      p = end;
    }
  }
  ::closedir(d);
  return listed;
}

// The helper's children from the whole process table.
void childrenFromTable(std::vector<pid_t>& out) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  char path[300], stat[512];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    if (!readProc(path, stat, sizeof stat)) continue;
    // "pid (name) state ppid ...": the name may hold anything, so the fields after it are
    // found from its last parenthesis.
    const char* close = std::strrchr(stat, ')');
    long ppid = 0;
    if (close == nullptr || std::sscanf(close + 1, " %*c %ld", &ppid) != 1 || ppid != self) {
      continue;
    }
    out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(d);
}

// The helper's children that no run started.
std::vector<pid_t> leftovers(const std::multiset<pid_t>& runs) {
  std::vector<pid_t> all;
  if (!childrenByThread(all)) {
    all.clear();
    childrenFromTable(all);
  }
  std::vector<pid_t> out;
  for (pid_t pid : all) {
    if (runs.count(pid) == 0) out.push_back(pid);
  }
  return out;
}

}  // namespace

void containRunTrees() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    contained = true;
  });
}

pid_t startListed(const std::function<pid_t()>& start) {
  children& kids = runChildren();
  std::lock_guard lock(kids.mu);
  pid_t pid = start();
  if (pid < 0) return pid;
  kids.runs.insert(pid);
  // Also here, so that a kill of the group cannot come before the child has made it.
  ::setpgid(pid, pid);
  return pid;
}

void reapListed(pid_t pid, int& status) {
  // Waited for without reaping first: the id stays the child's, and its group id ours, until
  // the list is updated under the lock.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  children& kids = runChildren();
  {
    std::lock_guard lock(kids.mu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    kids.runs.erase(kids.runs.find(pid));
  }
  sweepLeftovers();
}

// Kills and reaps every leftover, round by round: each killed one's own children come to the
// helper in turn. They are all the helper's unreaped children, so no id can have been reused.
void sweepLeftovers() {
  if (!contained.load()) return;
  children& c = runChildren();
  std::lock_guard lock(c.mu);
  for (int round = 0; round < 10000; ++round) {
    std::vector<pid_t> found = leftovers(c.runs);
    if (found.empty()) break;
    for (pid_t pid : found) ::kill(pid, SIGKILL);
    for (pid_t pid : found) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace claude
