#include <windows.h>

#include "base/os.h"
#include "base/wide_windows.h"
#include "claude/contract.h"
#include "claude/find.h"

namespace claude {

Program chooseProgram(const std::string& claudeBin) { return windowsProgram(find(claudeBin)); }

std::vector<std::string> fixedPlaces() {
  return {base::joinPath({base::homeDir(), ".local", "bin", nativeInstallName}),
          base::joinPath({base::getEnv("APPDATA").value_or(""), "npm", npmInstallName})};
}

OwnEntry ownEntry(const std::string& path) {
  // Without following the last entry: a symbolic link or junction shows its own attributes.
  DWORD attrs = GetFileAttributesW(base::wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? OwnEntry::absent
                                                                      : OwnEntry::other;
  }
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return OwnEntry::other;
  }
  return OwnEntry::file;
}

}  // namespace claude
