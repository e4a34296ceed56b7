// The Windows command line round trip: split by the rules CommandLineToArgvW follows, the line
// built from a program and its arguments gives back exactly that program and those arguments.
// The input is the program, then the arguments, separated by NUL bytes (no argument on Windows
// can hold one).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/os.h"
#include "check.h"
#include "claude/command_line.h"
#include "tests/command_line_split.h"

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
  FUZZ_CHECK(testutil::splitCommandLine(line) == parts);
  // The length counted without building the line is the built line's, for text that is UTF-8.
  std::u16string wide = base::toUTF16(line);
  if (base::fromUTF16(wide) == line)
    FUZZ_CHECK(claude::commandLineLength(program, args) == wide.size());
  for (const std::string& a : args)
    FUZZ_CHECK(testutil::splitCommandLine("p " + claude::quoteArg(a)).at(1) == a);
  return 0;
}
