// Locating the claude program: the configured path alone when one is given, else PATH, else
// the native installer's and npm's usual places. Asked afresh at every call, so installing or
// removing Claude Code takes effect at the next request. Callable from any thread.
#pragma once

#include <string>

namespace claude {

// The program's path as found (relative when it was given or built relative), or empty.
std::string find(const std::string& claudeBin);
// The entry at `path` can be read (following links) and is not a folder.
bool isFile(const std::string& path);

}  // namespace claude
