/*
 * Turns a found path into the program to run on Windows: the choice about npm's wrapper comes
 * first, and its result goes on to the platform package choice. Entries are judged by their own
 * attributes, and a file's first bytes are read only once it proves to be an ordinary file.
 */
#include <windows.h>

#include "base/os.h"
#include "base/wide_windows.h"
#include "claude/contract.h"
#include "claude/find.h"

namespace claude {

Program chooseProgram(const std::string& claudeBin) {
  return platformProgram(windowsProgram(find(claudeBin)));
}

// The helper is an x64 program; on an ARM computer the x64 program runs beside it as well.
std::vector<std::string_view> platformPackages() {
  return {"claude-code-win32-x64", "claude-code-win32-arm64"};
}
const std::string_view platformProgramName = "claude.exe";

bool nativeProgram(const std::string& path) {
  // This must come before the open, because CreateFileW would follow a link to its target.
  if (ownEntry(path) != OwnEntry::file) return false;
  HANDLE h = CreateFileW(base::wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char head[2] = {};
  DWORD got = 0;
  // ReadFile also succeeds on a short file, so the count decides: one byte gives got == 1 and is
  // refused.
  bool native = ReadFile(h, head, sizeof head, &got, nullptr) && got == sizeof head &&
                head[0] == 'M' && head[1] == 'Z';
  CloseHandle(h);
  return native;
}

std::optional<std::string> linkTarget(const std::string&) { return std::nullopt; }

std::vector<std::string> fixedPlaces() {
  return {base::joinPath({base::homeDir(), ".local", "bin", nativeInstallName}),
          base::joinPath({base::getEnv("APPDATA").value_or(""), "npm", npmInstallName})};
}

OwnEntry ownEntry(const std::string& path) {
  // Without following the last entry: a symbolic link or junction shows its own attributes.
  DWORD attrs = GetFileAttributesW(base::wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    // Other failures, such as denied access, don't prove the place empty, so they count as other.
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? OwnEntry::absent
                                                                      : OwnEntry::other;
  }
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return OwnEntry::other;
  }
  return OwnEntry::file;
}

}  // namespace claude
