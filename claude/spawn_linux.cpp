#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "base/os_error.h"
#include "base/text.h"
#include "claude/output.h"
#include "claude/spawn.h"

namespace claude {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A descriptor that lands on 0, 1 or 2 (when the helper runs with a standard stream closed)
// would be overwritten by the child's own standard streams: move it above them.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  // Close-on-exec from the start: two runs at once must not inherit each other's pipes, or a
  // reader never sees the end of its stream.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd.reset(aboveStdio(p[0]));
  writeEnd.reset(aboveStdio(p[1]));
  return readEnd && writeEnd;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A child that stops reading its input is not an error: its end of the pipe going away must
// show up as EPIPE, not as a signal that ends the helper.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

std::string signalText(int sig) {
  const char* name = ::strsignal(sig);
  std::string s = name != nullptr ? name : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = base::lowerASCII(s[0]);
  return "signal: " + s;
}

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

// What the child does between fork and exec: system calls only, as the helper has other threads.
struct childPlan {
  int in, out, err;
  const char* cwd;
  const char* path;
  char** argv;
  char** envp;
  pid_t parent;
  int report;  // where a failure's errno goes; closed by a successful exec
};

[[noreturn]] void childMain(const childPlan& p) {
  // Its own process group, so one kill reaches everything that stays in it.
  ::setpgid(0, 0);
  // Ends with the helper, even one killed outright; the helper may have ended already.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != p.parent) ::_exit(127);
  // Orphans of the run stay in the run's tree while the run lasts (the attribute outlives
  // exec), so the helper's leftovers are only those of runs that have ended.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  int err = 0;
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) err = errno;
  if (err == 0 && ::chdir(p.cwd) != 0) err = errno;
  if (err == 0) {
    // Whatever the helper holds without close-on-exec stays with the helper; the report pipe
    // is close-on-exec and goes at the exec.
    auto closeRange = [](unsigned from, unsigned to) {
      if (from <= to && ::syscall(SYS_close_range, from, to, 0) != 0) {
        for (unsigned fd = from; fd <= to && fd < 4096; ++fd) ::close(static_cast<int>(fd));
      }
    };
    closeRange(3, static_cast<unsigned>(p.report) - 1);
    closeRange(static_cast<unsigned>(p.report) + 1, ~0U);
    // The helper ignores SIGPIPE and holds its stop signals for a thread of its own; the
    // program gets neither.
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dflt, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.path, p.argv, p.envp);
    err = errno;
    [[maybe_unused]] ssize_t n = ::write(p.report, &err, sizeof err);
    ::_exit(127);
  }
  [[maybe_unused]] ssize_t n = ::write(p.report, &err, sizeof err);
  ::_exit(127);
}

// Starts the child: sharing the helper's memory until its exec, as posix_spawn does, since a
// copy of the helper's page tables (and the faults on every page it writes meanwhile) costs
// more than the rest of a start. The helper's threads stand still only for that moment. Under
// the sanitizers, whose runtime cannot follow code on a shared stack, by a plain fork.
pid_t startChild(const childPlan& plan) {
#ifdef HELPER_SANITIZED
  pid_t pid = ::fork();
  if (pid == 0) childMain(plan);
  return pid;
#else
  constexpr std::size_t stackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No handler may run in the child on the helper's memory: every signal waits until the
  // child has its own (after the exec, with the mask it sets there).
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  auto entry = [](void* p) -> int { childMain(*static_cast<const childPlan*>(p)); };
  pid_t pid = ::clone(entry, static_cast<char*>(stack) + stackSize,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<childPlan*>(&plan));
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, stackSize);
  errno = err;
  return pid;
#endif
}

// Reads what the pipe holds now, without waiting; false at its end or on an error.
bool readNow(int fd, resultLines* lines, lineFeed* feed, streamTail& tail, char* chunk,
             std::size_t size, bool& noMemory) {
  ssize_t n = ::read(fd, chunk, size);
  if (n > 0) {
    std::string_view got(chunk, static_cast<std::size_t>(n));
    if (!tail.add(got) || (lines != nullptr && !lines->add(got))) noMemory = true;
    if (feed != nullptr && !feed->add(got)) noMemory = true;
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

void containRunTrees() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    contained = true;
  });
}

runResult spawn(const base::ContextPtr& ctx, const childJob& job) {
  runResult r;
  ignoreSigpipe();
  if (ctx->done()) {
    r.error = base::errText(ctx->err());
    return r;
  }
  struct stat st;
  if (::stat(job.cwd.c_str(), &st) != 0) {
    r.error = base::osError("chdir", job.cwd, errno);
    return r;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.error = base::osError("chdir", job.cwd, ENOTDIR);
    return r;
  }

  Fd inChild, inParent, outParent, outChild, errParent, errChild, wakeRead, wakeWrite;
  Fd reportRead, reportWrite;
  bool ok = true;
  if (job.input) {
    ok = makePipe(inChild, inParent);
  } else {
    inChild.reset(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    ok = static_cast<bool>(inChild);
  }
  ok = ok && makePipe(outParent, outChild) && makePipe(errParent, errChild) &&
       makePipe(wakeRead, wakeWrite) && makePipe(reportRead, reportWrite);
  if (!ok) {
    r.error = base::osError("pipe", job.path, errno);
    return r;
  }

  std::vector<char*> argv, envp;
  argv.reserve(job.args.size() + 2);
  argv.push_back(const_cast<char*>(job.path.c_str()));
  for (const std::string& a : job.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  envp.reserve(job.env.size() + 1);
  for (const std::string& e : job.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  childPlan plan{inChild.get(), outChild.get(), errChild.get(), job.cwd.c_str(),  job.path.c_str(),
                 argv.data(),   envp.data(),    ::getpid(),     reportWrite.get()};

  children& kids = runChildren();
  pid_t pid = -1;
  int forkError = 0;
  {
    // Listed before any sweep can see it, so that it is never taken for a leftover.
    std::lock_guard lock(kids.mu);
    pid = startChild(plan);
    if (pid < 0) {
      forkError = errno;
    } else {
      kids.runs.insert(pid);
      // Also here, so that a kill of the group cannot come before the child has made it.
      ::setpgid(pid, pid);
    }
  }
  inChild.reset();
  outChild.reset();
  errChild.reset();
  reportWrite.reset();
  if (pid < 0) {
    r.error = base::osError("fork/exec", job.path, forkError);
    return r;
  }
  // Reaps the child once it has ended, and then whatever its tree left behind.
  auto reap = [&](int& status) {
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(kids.mu);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      kids.runs.erase(kids.runs.find(pid));
    }
    sweepLeftovers();
  };

  // The end of the report pipe without a word is a successful exec.
  int execError = 0;
  ssize_t got = 0;
  while ((got = ::read(reportRead.get(), &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  reportRead.reset();
  if (got > 0) {
    int status = 0;
    reap(status);
    r.error = base::osError("fork/exec", job.path, execError);
    return r;
  }

  // The child's exit ends the run even when a descendant still holds the pipes open.
  // (Called directly: the C library header of this version lacks C linkage for it.)
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  auto hasExited = [&] {
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           si.si_pid == pid;
  };
  // Descendants go with the child, as a Job object's do on Windows: its process group (the
  // child is not reaped yet, so the group id cannot have been reused), and what left the group
  // and came to the helper when the child ended. What they wrote is still read, for a short
  // grace: something beyond the helper's reach may hold the pipes open.
  constexpr auto grace = std::chrono::milliseconds(200);
  std::chrono::steady_clock::time_point graceEnd;
  auto onExit = [&] {
    exited = true;
    ::kill(-pid, SIGKILL);
    sweepLeftovers();
    graceEnd = std::chrono::steady_clock::now() + grace;
  };

  // Only the input is written in pieces, as far as the pipe takes them.
  if (inParent) setNonBlocking(inParent.get());
  std::string_view pending = job.input.value_or(std::string_view());
#ifdef F_SETPIPE_SZ
  // A large input goes in fewer, larger pieces, with fewer wakes on both sides. Where the
  // system refuses the size the pipe stays as it is.
  constexpr std::size_t largePipe = 1 << 20;
  if (inParent && pending.size() > 64 * 1024) {
    ::fcntl(inParent.get(), F_SETPIPE_SZ, static_cast<int>(std::min(pending.size(), largePipe)));
  }
#endif
  if (inParent && pending.empty()) inParent.reset();

  streamTail outTail, errTail;
  resultLines lines;
  lineFeed feed(job.lines);
  bool killed = false, noMemory = false;
  // A run that the context ends is asked first: SIGTERM to its group (and the child, which may
  // have left it), and the grace to end by itself, cleaning up after itself (claude removes its
  // sockets then, and leaves them when killed outright); its output is still drained meanwhile,
  // so that a child writing on its way out is not held up. Then the whole tree is killed below.
  constexpr auto termGrace = std::chrono::milliseconds(500);
  std::chrono::steady_clock::time_point termEnd;
  char chunk[64 * 1024];
  {
    // Declared after the wake pipe, so it is undone before the pipe closes.
    base::OnDone onDone(ctx, [w = wakeWrite.get()] {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(w, &b, 1);
    });
    while ((outParent || errParent || !exited) && !noMemory) {
      pollfd fds[5];
      nfds_t n = 0;
      auto add = [&](const Fd& fd, short events) {
        if (!fd) return -1;
        fds[n] = pollfd{fd.get(), events, 0};
        return static_cast<int>(n++);
      };
      // Once the child has ended, the run has ended: the context no longer changes its outcome.
      int iWake = exited || killed ? -1 : add(wakeRead, POLLIN);
      int iIn = add(inParent, POLLOUT);
      int iOut = add(outParent, POLLIN);
      int iErr = add(errParent, POLLIN);
      int iExit = exited ? -1 : add(exitFd, POLLIN);
      // Without a pidfd the child's exit is looked for now and then.
      int timeout = (!exitFd && !exited) ? 10 : -1;
      if (exited || killed) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>((exited ? graceEnd : termEnd) -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = timeout < 0 ? static_cast<int>(left.count())
                              : std::min(timeout, static_cast<int>(left.count()));
      }
      int ready = ::poll(fds, n, timeout);
      if (ready < 0 && errno != EINTR) {
        r.error = base::osError("poll", job.path, errno);
        break;
      }
      if (ready <= 0) {
        if (!exitFd && !exited && hasExited()) {
          if (killed) break;
          onExit();
        }
        continue;
      }
      auto isReady = [&](int i) { return i >= 0 && fds[i].revents != 0; };
      if (isReady(iWake)) {
        killed = true;
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        termEnd = std::chrono::steady_clock::now() + termGrace;
        inParent.reset();  // what it has not read yet is no longer wanted
        continue;
      }
      if (isReady(iIn)) {
        ssize_t w = ::write(inParent.get(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        // EPIPE: the child stopped reading; what it did not read is not its input any more.
        if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) inParent.reset();
      }
      if (isReady(iOut) &&
          !readNow(outParent.get(), &lines, &feed, outTail, chunk, sizeof chunk, noMemory)) {
        outParent.reset();
      }
      if (isReady(iErr) &&
          !readNow(errParent.get(), nullptr, nullptr, errTail, chunk, sizeof chunk, noMemory)) {
        errParent.reset();
      }
      if (isReady(iExit)) {
        // Ended after SIGTERM: what is left of its tree is killed below.
        if (killed) break;
        onExit();
      }
    }
  }
  // Past the grace, what is in the pipes already is still taken, as far as it goes now.
  if (exited && !killed && !noMemory) {
    if (outParent) setNonBlocking(outParent.get());
    if (errParent) setNonBlocking(errParent.get());
    for (int i = 0;
         i < 64 && outParent &&
         readNow(outParent.get(), &lines, &feed, outTail, chunk, sizeof chunk, noMemory) &&
         !noMemory;
         ++i) {
    }
    for (int i = 0;
         i < 64 && errParent &&
         readNow(errParent.get(), nullptr, nullptr, errTail, chunk, sizeof chunk, noMemory) &&
         !noMemory;
         ++i) {
    }
  }
  // On every way out, before the child is reaped (its group id stays ours until then): after a
  // cancel this is the kill, and closing our ends next means that a descendant that still holds
  // the pipes cannot keep the run waiting.
  // The child itself too: it may have left its group.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  inParent.reset();
  outParent.reset();
  errParent.reset();

  int status = 0;
  reap(status);
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exitCode = 128 + WTERMSIG(status);
  }
  std::optional<std::string> failure = std::move(r.error);
  if (!failure && WIFSIGNALED(status)) failure = signalText(WTERMSIG(status));
  if (!noMemory && !killed && !feed.finish()) noMemory = true;
  endRun(r, outTail, errTail, lines, noMemory, killed, ctx, std::move(failure));
  return r;
}

}  // namespace claude
