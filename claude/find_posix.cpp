#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/os.h"
#include "claude/contract.h"
#include "claude/find.h"

namespace claude {

// No cmd.exe here re-reads a command line, so whatever program was found runs, an npm install's
// `claude` (an ordinary executable once its install script ran) included.
Program chooseProgram(const std::string& claudeBin) {
  std::string path = find(claudeBin);
  bool found = !path.empty();
  return platformProgram({std::move(path), found});
}

// The C library's package first; the other only where that one is missing.
std::vector<std::string_view> platformPackages() {
#if defined(__aarch64__)
  return {"claude-code-linux-arm64", "claude-code-linux-arm64-musl"};
#else
  return {"claude-code-linux-x64", "claude-code-linux-x64-musl"};
#endif
}
const std::string_view platformProgramName = "claude";

bool nativeProgram(const std::string& path) {
  // Not blocking on a FIFO put in the program's place.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  constexpr char elf[4] = {0x7f, 'E', 'L', 'F'};
  char head[sizeof elf] = {};
  bool native = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                std::memcmp(head, elf, sizeof elf) == 0;
  ::close(fd);
  return native;
}

std::optional<std::string> linkTarget(const std::string& path) {
  char target[PATH_MAX + 1];
  ssize_t n = ::readlink(path.c_str(), target, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string t(target, static_cast<std::size_t>(n));
  if (t[0] != '/') {
    std::size_t sep = path.rfind('/');
    t = (sep == std::string::npos ? std::string(".") : path.substr(0, sep)) + "/" + t;
  }
  // The folder as the system resolves it (".." after a linked folder included), so that the
  // package's neighbours are found where they are and the paths reported read plainly.
  std::size_t sep = t.rfind('/');
  std::string folder = sep == 0 ? std::string("/") : t.substr(0, sep);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  std::free(real);
  if (out.back() != '/') out += '/';
  out += t.substr(sep + 1);
  return out;
}

std::vector<std::string> fixedPlaces() {
  return {base::joinPath({base::homeDir(), ".local", "bin", commandName})};
}

OwnEntry ownEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? OwnEntry::absent : OwnEntry::other;
  }
  return S_ISREG(st.st_mode) ? OwnEntry::file : OwnEntry::other;
}

}  // namespace claude
