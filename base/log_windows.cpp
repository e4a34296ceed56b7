#include <windows.h>
// clang-format off
#include <shlobj.h>
// clang-format on

#include <cstdio>
#include <vector>

#include "base/log.h"
#include "base/os.h"
#include "base/wide_windows.h"

namespace base {

namespace {

// Standard error goes somewhere when it is a console, a pipe or a file. A program started at
// sign-in has none; one started by another windowless program may be given that program's
// handle to the null device (Wine gives its own), which counts as none too.
bool stderrGoesSomewhere() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
    case FILE_TYPE_PIPE:
      return true;
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      return GetConsoleMode(h, &mode) != 0;
    }
    default:
      return false;
  }
}

std::wstring localAppData() {
  if (auto env = getEnv("LOCALAPPDATA"); env && isAbsolute(*env)) return wide(*env);
  wchar_t path[MAX_PATH];
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
    return L"";
  }
  return path;
}

bool writeAll(HANDLE f, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD wrote = 0;
    if (!WriteFile(f, data, static_cast<DWORD>(size), &wrote, nullptr) || wrote == 0) return false;
    data += wrote;
    size -= wrote;
  }
  return true;
}

// Keeps the last lines of the file, about half its bound, so that `adding` more fits.
void trim(HANDLE f, std::size_t size, std::size_t adding) {
  std::size_t keep = logFileLimit / 2 > adding ? logFileLimit / 2 - adding : 0;
  if (keep > size) keep = size;
  std::vector<char> tail(keep);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size - keep);
  DWORD read = 0;
  if (keep > 0 && (!SetFilePointerEx(f, at, nullptr, FILE_BEGIN) ||
                   !ReadFile(f, tail.data(), static_cast<DWORD>(keep), &read, nullptr))) {
    read = 0;
  }
  tail.resize(read);
  // From the first whole line on.
  std::size_t from = 0;
  if (read < size) {
    while (from < tail.size() && tail[from] != '\n') ++from;
    if (from < tail.size()) ++from;
  }
  at.QuadPart = 0;
  SetFilePointerEx(f, at, nullptr, FILE_BEGIN);
  writeAll(f, tail.data() + from, tail.size() - from);
  SetEndOfFile(f);
}

}  // namespace

std::string logFilePath(std::string_view folder, std::string_view file) {
  std::wstring base = localAppData();
  if (base.empty()) return "";
  return narrow(base) + "\\" + std::string(folder) + "\\" + std::string(file);
}

void writeLog(std::string_view line, std::string_view folder, std::string_view file) {
  if (stderrGoesSomewhere()) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  std::wstring dir = localAppData();
  if (dir.empty()) return;
  dir += L"\\" + wide(folder);
  CreateDirectoryW(dir.c_str(), nullptr);  // fails harmlessly when it exists
  std::wstring path = dir + L"\\" + wide(file);
  HANDLE f =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  // Two copies started at once write one after the other.
  OVERLAPPED whole{};
  bool locked = LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(f, &size)) {
    auto have = static_cast<std::size_t>(size.QuadPart);
    if (have + line.size() > logFileLimit) trim(f, have, line.size());
    LARGE_INTEGER end{};
    SetFilePointerEx(f, end, nullptr, FILE_END);
    writeAll(f, line.data(), line.size());
  }
  if (locked) UnlockFileEx(f, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(f);
}

}  // namespace base
