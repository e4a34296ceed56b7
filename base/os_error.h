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

// "<op> <what>: <the system's message>", the shape of every failed system call's error. A
// Windows message that names its object as "%1" ("Bad EXE format for %1.") names `what`.
inline std::string osError(std::string_view op, std::string_view what, unsigned long code) {
  std::string s(op);
  s += ' ';
  s += what;
  s += ": ";
  std::string text = osErrorText(code);
  for (std::size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at)) {
    text.replace(at, 2, what);
    at += what.size();
  }
  s += text;
  return s;
}

}  // namespace base
