// The one place where a system error code becomes text: errno on POSIX, GetLastError or
// WSAGetLastError on Windows, each platform's source saying it its own way. Callable from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The system's message for `code` without its line break, or "error N" when the system has
// none (Wine lacks many).
std::string osErrorText(unsigned long code);

// "<op> <what>: <the system's message>", the shape of every failed system call's error.
inline std::string osError(std::string_view op, std::string_view what, unsigned long code) {
  std::string s(op);
  s += ' ';
  s += what;
  s += ": ";
  s += osErrorText(code);
  return s;
}

}  // namespace base
