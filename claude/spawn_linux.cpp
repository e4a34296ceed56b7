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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "base/os.h"
#include "base/status.h"
#include "base/text.h"
#include "claude/contain_linux.h"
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

// A run's child once started: its id, the helper's ends of its pipes (`in` none when it has no
// input to be written), and the pipe that wakes the pump when the context ends.
struct startedChild {
  pid_t pid = -1;
  Fd in, out, err, wakeRead, wakeWrite;
};

// Start: every pipe first (a failure starts nothing), the child, listed as a run before any
// sweep can see it, and its exec. A failed exec comes back through a close-on-exec report pipe,
// so that a program that cannot be started is an error of its own, never an exit status 127 of
// a program that ran. A notStarted status when it did not start; no child is left then.
base::Status startRun(const childJob& job, startedChild& c) {
  auto notStarted = [](std::string message) {
    return base::Status::Error(base::Code::notStarted, std::move(message));
  };
  struct stat st;
  if (::stat(job.cwd.c_str(), &st) != 0) return notStarted(base::osError("chdir", job.cwd, errno));
  if (!S_ISDIR(st.st_mode)) return notStarted(base::osError("chdir", job.cwd, ENOTDIR));

  Fd inChild, outChild, errChild, reportRead, reportWrite;
  bool ok = true;
  if (job.input) {
    ok = makePipe(inChild, c.in);
  } else {
    inChild.reset(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    ok = static_cast<bool>(inChild);
  }
  ok = ok && makePipe(c.out, outChild) && makePipe(c.err, errChild) &&
       makePipe(c.wakeRead, c.wakeWrite) && makePipe(reportRead, reportWrite);
  if (!ok) return notStarted(base::osError("pipe", job.path, errno));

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

  int forkError = 0;
  c.pid = startListed([&] {
    pid_t pid = startChild(plan);
    if (pid < 0) forkError = errno;
    return pid;
  });
  inChild.reset();
  outChild.reset();
  errChild.reset();
  reportWrite.reset();
  if (c.pid < 0) return notStarted(base::osError("fork/exec", job.path, forkError));

  // The end of the report pipe without a word is a successful exec.
  int execError = 0;
  ssize_t got = 0;
  while ((got = ::read(reportRead.get(), &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    int status = 0;
    reapListed(c.pid, status);
    return notStarted(base::osError("fork/exec", job.path, execError));
  }
  return base::Status::Ok();
}

// What the pump kept of a run's output, and how its pumping ended.
struct pumped {
  explicit pumped(const LineSink* sink) : lines(sink) {}
  streamTail out, err;
  resultLines lines;
  bool killed = false;    // the context ended the run
  bool noMemory = false;  // the output could not be kept: the run is ended for it
  base::Status status;    // failed when the pump itself failed
};

// Reads what the pipe holds now, without waiting; false at its end or on an error.
bool readNow(int fd, resultLines* lines, streamTail& tail, char* chunk, std::size_t size,
             bool& noMemory) {
  ssize_t n = ::read(fd, chunk, size);
  if (n > 0) {
    std::string_view got(chunk, static_cast<std::size_t>(n));
    if (!tail.add(got) || (lines != nullptr && !lines->add(got))) noMemory = true;
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// The output pump: one poll loop that writes the input and drains both outputs at once (in
// turn, the input can be 32 MiB and the outputs large: a child blocked on a full output pipe
// never reads the rest of its input), until the child has ended and its pipes have closed, or
// the context ends the run, or the output cannot be kept. A wake pipe brings the context's end
// into the loop; a pidfd, the child's exit, which ends the run even when a descendant still
// holds the pipes open.
void pumpRun(const base::ContextPtr& ctx, const childJob& job, startedChild& c, pumped& p) {
  const pid_t pid = c.pid;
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
  std::string_view pending = job.input.value_or(std::string_view());
  if (c.in) setNonBlocking(c.in.get());
#ifdef F_SETPIPE_SZ
  // A large input goes in fewer, larger pieces, with fewer wakes on both sides. Where the
  // system refuses the size the pipe stays as it is.
  constexpr std::size_t largePipe = 1 << 20;
  if (c.in && pending.size() > 64 * 1024) {
    ::fcntl(c.in.get(), F_SETPIPE_SZ, static_cast<int>(std::min(pending.size(), largePipe)));
  }
#endif
  if (c.in && pending.empty()) c.in.reset();

  // A run that the context ends is asked first: SIGTERM to its group (and the child, which may
  // have left it), and the grace to end by itself, cleaning up after itself (claude removes its
  // sockets then, and leaves them when killed outright); its output is still drained meanwhile,
  // so that a child writing on its way out is not held up. Then the whole tree is killed by the
  // caller.
  constexpr auto termGrace = std::chrono::milliseconds(500);
  std::chrono::steady_clock::time_point termEnd;
  char chunk[64 * 1024];
  {
    // Declared after the wake pipe, so it is undone before the pipe closes.
    base::OnDone onDone(ctx, [w = c.wakeWrite.get()] {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(w, &b, 1);
    });
    while ((c.out || c.err || !exited) && !p.noMemory) {
      pollfd fds[5];
      nfds_t n = 0;
      auto add = [&](const Fd& fd, short events) {
        if (!fd) return -1;
        fds[n] = pollfd{fd.get(), events, 0};
        return static_cast<int>(n++);
      };
      // Once the child has ended, the run has ended: the context no longer changes its outcome.
      int iWake = exited || p.killed ? -1 : add(c.wakeRead, POLLIN);
      int iIn = add(c.in, POLLOUT);
      int iOut = add(c.out, POLLIN);
      int iErr = add(c.err, POLLIN);
      int iExit = exited ? -1 : add(exitFd, POLLIN);
      // Without a pidfd the child's exit is looked for now and then.
      int timeout = (!exitFd && !exited) ? 10 : -1;
      if (exited || p.killed) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>((exited ? graceEnd : termEnd) -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = timeout < 0 ? static_cast<int>(left.count())
                              : std::min(timeout, static_cast<int>(left.count()));
      }
      int ready = ::poll(fds, n, timeout);
      if (ready < 0 && errno != EINTR) {
        p.status = base::Status::Error(base::Code::failed, base::osError("poll", job.path, errno));
        break;
      }
      if (ready <= 0) {
        if (!exitFd && !exited && hasExited()) {
          if (p.killed) break;
          onExit();
        }
        continue;
      }
      auto isReady = [&](int i) { return i >= 0 && fds[i].revents != 0; };
      if (isReady(iWake)) {
        p.killed = true;
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        termEnd = std::chrono::steady_clock::now() + termGrace;
        c.in.reset();  // what it has not read yet is no longer wanted
        continue;
      }
      if (isReady(iIn)) {
        ssize_t w = ::write(c.in.get(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        // EPIPE: the child stopped reading; what it did not read is not its input any more.
        if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) c.in.reset();
      }
      if (isReady(iOut) &&
          !readNow(c.out.get(), &p.lines, p.out, chunk, sizeof chunk, p.noMemory)) {
        c.out.reset();
      }
      if (isReady(iErr) && !readNow(c.err.get(), nullptr, p.err, chunk, sizeof chunk, p.noMemory)) {
        c.err.reset();
      }
      if (isReady(iExit)) {
        // Ended after SIGTERM: what is left of its tree is killed by the caller.
        if (p.killed) break;
        onExit();
      }
    }
  }
  // Past the grace, what is in the pipes already is still taken, as far as it goes now.
  if (exited && !p.killed && !p.noMemory) {
    if (c.out) setNonBlocking(c.out.get());
    if (c.err) setNonBlocking(c.err.get());
    for (int i = 0;
         i < 64 && c.out &&
         readNow(c.out.get(), &p.lines, p.out, chunk, sizeof chunk, p.noMemory) && !p.noMemory;
         ++i) {
    }
    for (int i = 0;
         i < 64 && c.err && readNow(c.err.get(), nullptr, p.err, chunk, sizeof chunk, p.noMemory) &&
         !p.noMemory;
         ++i) {
    }
  }
}

}  // namespace

runResult spawn(const base::ContextPtr& ctx, const childJob& job) {
  runResult r;
  ignoreSigpipe();
  if (ctx->done()) {
    r.status = base::Status::Error(base::Code::notStarted, base::errText(ctx->err()));
    return r;
  }
  startedChild child;
  if (base::Status started = startRun(job, child); !started.ok()) {
    r.status = std::move(started);
    return r;
  }
  tellStarted(job.lines);
  pumped p(job.lines);
  pumpRun(ctx, job, child, p);

  // On every way out, before the child is reaped (its group id stays ours until then): after a
  // cancel this is the kill, and closing our ends next means that a descendant that still holds
  // the pipes cannot keep the run waiting. The child itself too: it may have left its group.
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
  child.in.reset();
  child.out.reset();
  child.err.reset();

  int status = 0;
  reapListed(child.pid, status);
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exitCode = 128 + WTERMSIG(status);
  }
  // The run's failure: the pump's own, or else the signal that ended the child.
  if (p.status.ok() && WIFSIGNALED(status)) {
    p.status = base::Status::Error(base::Code::failed, signalText(WTERMSIG(status)));
  }
  endRun(r, p.out, p.err, p.lines, p.noMemory, p.killed, ctx, std::move(p.status));
  return r;
}

}  // namespace claude
