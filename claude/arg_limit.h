// How far a program's arguments go past what this system lets a started program be given:
// Windows caps the command line, Linux's execve each string and the whole of arguments and
// environment. Checked before a start, so an oversized run fails clearly and starts nothing.
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace claude {

struct overLimit {
  std::size_t amount = 0;  // 0: the arguments fit
  std::string_view unit;   // what amount counts: "characters" or "bytes"
};

// For a run of `path` with `args` and the environment run() gives claude.
overLimit argumentsOverLimit(const std::string& path, const std::vector<std::string>& args);

}  // namespace claude
