// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "base/os.h"
#include "base/wide_windows.h"
#include "testsys.h"

namespace testsys {

long long processId() { return static_cast<long long>(GetCurrentProcessId()); }

// The CRT's argv is in the ANSI code page; the wide command line keeps every character.
std::vector<std::string> programArgs(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 1; i < n; ++i) {
    out.push_back(base::narrow(wide[i]));
  }
  LocalFree(wide);
  return out;
}

void binaryStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

long long startGrandchild() { return 0; }  // the Windows process tests have a child of their own
long long startEscapee() { return 0; }

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::u16string n = base::toUTF16(name);
  std::u16string v = value ? base::toUTF16(*value) : u"";
  SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(n.c_str()),
                          value ? reinterpret_cast<LPCWSTR>(v.c_str()) : nullptr);
  // The CRT keeps its own copy for getenv.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

void recordSignals(const std::string&, bool) {}

bool isWindows() { return true; }

}  // namespace testsys
