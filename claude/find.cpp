#include "claude/find.h"

#include "base/os.h"
#include "claude/contract.h"

namespace claude {

bool isFile(const std::string& path) { return base::entryKind(path) == base::EntryKind::file; }

std::string find(const std::string& claudeBin) {
  // A configured path is taken at its word: falling back to a search would run a program
  // the user did not choose.
  if (!claudeBin.empty()) return isFile(claudeBin) ? claudeBin : std::string();
  if (std::string hit = base::lookPath(std::string(commandName)); !hit.empty()) return hit;
  // An unknown home or APPDATA leaves an empty first part: the candidate is then relative,
  // and is tested as such.
  std::string native = base::joinPath({base::homeDir(), ".local", "bin", nativeInstallName});
  if (isFile(native)) return native;
  std::string npm = base::joinPath({base::getEnv("APPDATA").value_or(""), "npm", npmInstallName});
  if (isFile(npm)) return npm;
  return {};
}

}  // namespace claude
