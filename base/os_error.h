// The one place where a Windows error code (GetLastError, WSAGetLastError) becomes text.
// Implemented for Windows only, for the *_windows.cpp files; callable from any thread.
#pragma once

#include <string>

namespace base {

// The system's message for `code` without its line break, or "error N" when the system has
// none (Wine lacks many).
std::string osErrorText(unsigned long code);

}  // namespace base
