// UTF-8 text as the wide (UTF-16) strings of Windows calls, and back; invalid sequences become
// U+FFFD. Windows only, for the *_windows.cpp files. Pure; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view w);

}  // namespace base
