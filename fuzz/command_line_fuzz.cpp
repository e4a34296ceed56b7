// The Windows command line round trip: split by the rules CommandLineToArgvW follows, the line
// built from a program and its arguments gives back exactly that program and those arguments.
// The input is the program, then the arguments, separated by NUL bytes (no argument on Windows
// can hold one).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "claude/command_line.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The splitting rules, written from their description: the program name runs to the next
// quote when it starts with one, else to the first blank; after it, 2n backslashes and a quote
// give n backslashes and open or close a quoted part, 2n+1 backslashes and a quote give n
// backslashes and a literal quote, other backslashes are literal, two quotes inside a quoted
// part give one literal quote, and blanks outside quoted parts end an argument.
std::vector<std::string> split(std::string_view line) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t nul = in.find('\0', start);
    parts.emplace_back(in.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  // A program path never holds a quote, and is never empty.
  const std::string& program = parts[0];
  if (program.empty() || program.find('"') != std::string::npos) return 0;
  std::vector<std::string> args(parts.begin() + 1, parts.end());

  std::string line = claude::commandLine(program, args);
  FUZZ_CHECK(split(line) == parts);
  for (const std::string& a : args) FUZZ_CHECK(split("p " + claude::quoteArg(a)).at(1) == a);
  return 0;
}
