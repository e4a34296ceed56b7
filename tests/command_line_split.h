// A test oracle for the Windows command-line quoting: a command line split by the rules that
// CommandLineToArgvW (and the C runtimes since 2008) follow, written from their description
// and independent of the helper's own quoting. Test-only; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testutil {

inline bool blank(char c) { return c == ' ' || c == '\t'; }

// The splitting rules, written from their description: the program name runs to the next
// quote when it starts with one, else to the first blank; after it, 2n backslashes and a quote
// give n backslashes and open or close a quoted part, 2n+1 backslashes and a quote give n
// backslashes and a literal quote, other backslashes are literal, two quotes inside a quoted
// part give one literal quote, and blanks outside quoted parts end an argument.
inline std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string program;
  if (!line.empty() && line[0] == '"') {
    for (i = 1; i < line.size() && line[i] != '"'; ++i) program += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !blank(line[i]); ++i) program += line[i];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace testutil
