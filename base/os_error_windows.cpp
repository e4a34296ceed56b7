/*
 * Asks FormatMessageW for the system's text, converts it with narrow and trims its end.
 */
#include "base/os_error.h"

#include <windows.h>

#include "base/wide_windows.h"

namespace base {

std::string osErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = narrow({buf, n});
  }
  if (buf != nullptr) LocalFree(buf);
  // System messages usually end in a line break; a text of nothing but breaks and blanks becomes
  // empty here and gets the numbered fallback.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace base
