#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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

std::string osError(std::string_view op, const std::string& what, int err) {
  std::string s(op);
  s += ' ';
  s += what;
  s += ": ";
  s += std::strerror(err);
  return s;
}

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
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return "signal: " + s;
}

// One read of what poll found there; false at the end of the stream or on an error. The read
// ends stay blocking, as poll has said there is data or the end: a read until EAGAIN would be
// one more system call per wake. Reading into the string itself would zero-fill the space
// first, and a fresh 64 KiB there costs page faults that a short output never needs.
bool drain(int fd, std::string& buf, char* chunk, std::size_t chunkSize) {
  ssize_t n = ::read(fd, chunk, chunkSize);
  if (n > 0) {
    buf.append(chunk, static_cast<std::size_t>(n));  // grows by doubling
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

runResult spawn(const base::ContextPtr& ctx, const spawnSpec& job) {
  runResult r;
  ignoreSigpipe();
  if (ctx->done()) {
    r.error = base::errText(ctx->err());
    return r;
  }
  struct stat st;
  if (::stat(job.cwd.c_str(), &st) != 0) {
    r.error = osError("chdir", job.cwd, errno);
    return r;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.error = osError("chdir", job.cwd, ENOTDIR);
    return r;
  }

  Fd inChild, inParent, outParent, outChild, errParent, errChild, wakeRead, wakeWrite;
  bool ok = true;
  if (job.input) {
    ok = makePipe(inChild, inParent);
  } else {
    inChild.reset(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    ok = static_cast<bool>(inChild);
  }
  ok = ok && makePipe(outParent, outChild) && makePipe(errParent, errChild) &&
       makePipe(wakeRead, wakeWrite);
  if (!ok) {
    r.error = osError("pipe", job.path, errno);
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, inChild.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outChild.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errChild.get(), 2);
  posix_spawn_file_actions_addchdir_np(&fa, job.cwd.c_str());
  // Whatever the helper inherited without close-on-exec stays with the helper.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Its own process group, so that one kill reaches everything it starts.
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  argv.reserve(job.args.size() + 2);
  argv.push_back(const_cast<char*>(job.path.c_str()));
  for (const std::string& a : job.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  envp.reserve(job.env.size() + 1);
  for (const std::string& e : job.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, job.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  inChild.reset();
  outChild.reset();
  errChild.reset();
  if (rc != 0) {
    r.error = osError("fork/exec", job.path, rc);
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
  // Descendants go with the child, as a Job object's do on Windows; what they left in the pipes
  // is still read to the end. The child is not reaped yet, so its group id cannot have been
  // reused by then.
  auto onExit = [&] {
    exited = true;
    ::kill(-pid, SIGKILL);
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

  bool killed = false;
  char chunk[64 * 1024];
  {
    // Declared after the wake pipe, so it is undone before the pipe closes.
    base::OnDone onDone(ctx, [w = wakeWrite.get()] {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(w, &b, 1);
    });
    while (outParent || errParent || !exited) {
      pollfd fds[5];
      nfds_t n = 0;
      auto add = [&](const Fd& fd, short events) {
        if (!fd) return -1;
        fds[n] = pollfd{fd.get(), events, 0};
        return static_cast<int>(n++);
      };
      int iWake = add(wakeRead, POLLIN);
      int iIn = add(inParent, POLLOUT);
      int iOut = add(outParent, POLLIN);
      int iErr = add(errParent, POLLIN);
      int iExit = exited ? -1 : add(exitFd, POLLIN);
      // Without a pidfd the child's exit is looked for now and then once its outputs have
      // ended (or a descendant keeps them open).
      int timeout = (!exitFd && !exited) ? 10 : -1;
      int got = ::poll(fds, n, timeout);
      if (got < 0 && errno != EINTR) {
        r.error = osError("poll", job.path, errno);
        break;
      }
      if (got <= 0) {
        if (!exitFd && hasExited()) onExit();
        continue;
      }
      auto ready = [&](int i) { return i >= 0 && fds[i].revents != 0; };
      if (ready(iWake)) {
        killed = true;
        break;
      }
      if (ready(iIn)) {
        ssize_t w = ::write(inParent.get(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        // EPIPE: the child stopped reading; what it did not read is not its input any more.
        if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) inParent.reset();
      }
      if (ready(iOut) && !drain(outParent.get(), r.out, chunk, sizeof chunk)) outParent.reset();
      if (ready(iErr) && !drain(errParent.get(), r.err, chunk, sizeof chunk)) errParent.reset();
      if (ready(iExit)) onExit();
    }
  }
  // On every way out, before the child is reaped (its group id stays ours until then): after a
  // cancel this is the kill, and closing our ends next means that a descendant that still holds
  // the pipes cannot keep the run waiting.
  ::kill(-pid, SIGKILL);
  inParent.reset();
  outParent.reset();
  errParent.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exitCode = 128 + WTERMSIG(status);
  }
  if (killed) {
    r.error = base::errText(ctx->err());
  } else if (!r.error && WIFSIGNALED(status)) {
    r.error = signalText(WTERMSIG(status));
  } else if (!r.error && r.exitCode != 0) {
    r.error = "exit status " + std::to_string(r.exitCode);
  }
  return r;
}

}  // namespace claude
