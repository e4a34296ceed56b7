// Where the program's few log lines go (start-up, the second-copy notice, a fatal error):
// standard error; on Windows, when standard error goes nowhere (the windowless program started
// at sign-in or from the Start menu), the end of a small file in the user's local application
// data folder instead, so that a user or a supporter can read them. Called from main, one line
// at a time; a line that cannot be written is dropped, and the program runs on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The file's bound: past it, only its last lines (about half of it) are kept.
inline constexpr std::size_t logFileLimit = 64 * 1024;

// Writes `line` (with its line break). `folder` and `file` name the log file under the local
// application data folder (Windows: %LOCALAPPDATA%\folder\file); unused elsewhere.
void writeLog(std::string_view line, std::string_view folder, std::string_view file);

// The log file's path, empty where there is none (POSIX, or no local application data folder).
std::string logFilePath(std::string_view folder, std::string_view file);

}  // namespace base
