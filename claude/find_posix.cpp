#include <sys/stat.h>

#include <cerrno>

#include "base/os.h"
#include "claude/contract.h"
#include "claude/find.h"

namespace claude {

// No cmd.exe here re-reads a command line, so whatever program was found runs, an npm install's
// `claude` (an ordinary executable) included.
Program chooseProgram(const std::string& claudeBin) {
  std::string path = find(claudeBin);
  bool found = !path.empty();
  return {std::move(path), found};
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
