#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/os.h"

extern char** environ;

namespace base {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string tempDir() {
  std::string dir;
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') dir = t;
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::optional<std::string> runtimeDir() {
  std::optional<std::string> dir = getEnv("XDG_RUNTIME_DIR");
  struct stat st;
  if (!dir || !isAbsolute(*dir) || ::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  return dir;
}

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "-" + std::to_string(...).
std::string userNameSuffix() {
  std::string suffix = "-";
  suffix += std::to_string(::geteuid());
  return suffix;
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string lookPath(const std::string& name) {
  // A name with a slash is a path, not a command: the shell runs it without searching.
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries would find programs through the current folder, which
    // anyone who can write there could plant: they never match.
    if (isAbsolute(dir)) {
      std::string candidate = joinPath({dir, name});
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) {
      while (!p.empty() && p.front() == '/') p.remove_prefix(1);
      if (out.back() != '/') out += '/';
    }
    out += p;
  }
  return out;
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string absolutePath(const std::string& path) {
  if (isAbsolute(path)) return path;
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return joinPath({cwd, path});
}

EntryKind entryKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return EntryKind::none;
  return S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::file;
}

Status makePrivateDir(const std::string& path) {
  struct stat st;
  // Once the folder is there (every run but the first), one look at it is all it takes.
  bool exists = ::lstat(path.c_str(), &st) == 0;
  // Parents first, each created owner-only like the folder itself; existing ones are kept as
  // they are (the system's temporary folder among them).
  for (std::size_t i = 1; !exists && i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::Error(Code::failed, osError("mkdir", prefix, errno));
    }
  }
  // The folder sits in a temporary folder that every user can write to and has a fixed name:
  // someone else may have made it first, to read or swap the prompt files.
  if (!exists && ::lstat(path.c_str(), &st) != 0) {
    return Status::Error(Code::failed, osError("lstat", path, errno));
  }
  const char* why = nullptr;
  if (S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a folder";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "writable by group or others";
  }
  if (why != nullptr) {
    return Status::Error(Code::unsafe, "work folder " + path + " is not private: " + why);
  }
  return Status::Ok();
}

Result<std::string> writeNewFile(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix, std::string_view contents) {
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = joinPath({dir, newFileName(prefix, suffix)});
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Status::Error(Code::failed, osError("open", path, errno));
  std::string error;
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = osError("write", path, n < 0 ? errno : EIO);
      break;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && error.empty()) error = osError("close", path, errno);
  if (!error.empty()) {
    ::unlink(path.c_str());
    return Status::Error(Code::failed, std::move(error));
  }
  return path;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

void HeldFile::release() {
  if (handle_ < 0) return;
  // Removed while still locked, so that no sweep takes the name in between.
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<HeldFile> writeHeldFile(const std::string& dir, std::string_view prefix,
                               std::string_view suffix, std::string_view contents) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Result<std::string> written = writeNewFile(dir, prefix, suffix, contents);
    if (!written.ok()) return written.status();
    // Opened again by name and locked: a sweep that locked it first may have removed it in
    // between, which shows as no link left to the file; then another name is made.
    int fd = ::open(written->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return Status::Error(Code::failed, osError("open", *written, errno));
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (rc != 0 || ::fstat(fd, &st) != 0) {
      std::string error = osError(rc != 0 ? "lock" : "stat", *written, errno);
      ::close(fd);
      ::unlink(written->c_str());
      return Status::Error(Code::failed, std::move(error));
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return HeldFile(std::move(*written), fd);
  }
  return Status::Error(Code::failed, "open " + dir + ": the new file was removed each time");
}

bool removeUnusedFile(const std::string& path) {
  // Never follows a link, never blocks on a FIFO, and only what it locks goes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool removed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

std::vector<std::string> commandArgs(int argc, char** argv) {
  if (argc <= 0) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

// A POSIX program always has its three descriptors (perhaps on /dev/null). One may be a pipe
// whose reader is gone: a write to it must fail with EPIPE, not end the program before it
// listens. Children get the default action back when they start.
void prepareStdStreams() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void holdStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool onStopSignal(const std::string&, std::function<void()> stop) {
  std::thread([stop = std::move(stop)] {
    sigset_t set = stopSignals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    stop();
  }).detach();
  return true;
}

std::string osErrorText(unsigned long code) {
  const char* text = std::strerror(static_cast<int>(code));
  return text != nullptr ? text : "error " + std::to_string(code);
}

// SO_REUSEADDR lets a restarted helper bind while old connections linger in TIME_WAIT; on POSIX
// it never lets two sockets listen on the same port, so a second copy still gets EADDRINUSE.
int setListenOptions(std::uintptr_t socket) {
  int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace base
