/*
 * Converts through toUTF16 and fromUTF16, relying on wchar_t having 16 bits on Windows, as
 * char16_t has.
 */
#include "base/wide_windows.h"

#include "base/os.h"

namespace base {

std::wstring wide(std::string_view utf8) {
  std::u16string u = toUTF16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view w) {
  return fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace base
