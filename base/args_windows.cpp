#include "base/args.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string_view>

#include "base/wide_windows.h"

namespace base {

std::vector<std::string> commandArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    // Out of memory only; the narrow arguments are better than none.
    if (argc <= 0) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) {
    out.push_back(narrow(wide[i]));
  }
  LocalFree(wide);
  return out;
}

}  // namespace base
