// Locating the claude program and choosing what runs: the configured path alone when one is
// given, else PATH, else the usual places of an installation; then which file starts and
// whether a completion may start it. Health and completions both take this one choice. Asked
// afresh at every call, so installing or removing Claude Code takes effect at the next request.
// Callable from any thread.
#pragma once

#include <string>
#include <vector>

namespace claude {

// What a request runs: health reports `path` and probes it, a completion runs it only when
// `completions` is set.
struct Program {
  std::string path;  // empty: nothing to run, Claude Code counts as not installed
  bool completions = false;
};

// This system's choice: on POSIX any program found (an npm install there is an ordinary
// executable); on Windows windowsProgram of what was found.
Program chooseProgram(const std::string& claudeBin);

// The program's path as found (relative when it was given or built relative), or empty.
std::string find(const std::string& claudeBin);
// The entry at `path` can be read (following links) and is not a folder.
bool isFile(const std::string& path);

// The Windows rules, in portable code so that every build tests them. cmd.exe re-parses the
// command line of a .cmd or .bat program, so only an ".exe" (any letter case) runs for a
// completion. npm's claude.cmd only starts the native program its package keeps beside it; when
// that is there, it is what runs, for health and completions alike, as long as it is a plain
// file: anything else at its place (a folder, a link, an entry that cannot be read) leaves
// nothing to run, and the wrapper is never the way round. Without it (an older, JavaScript
// package) the wrapper is reported and probed, but a completion does not run it.
Program windowsProgram(const std::string& found);

// Platform parts (find_posix.cpp, find_windows.cpp).
// The places tried after PATH, in order; an unknown home or APPDATA leaves an empty first part,
// and the candidate is then relative.
std::vector<std::string> fixedPlaces();
enum class OwnEntry { absent, file, other };
// The entry at `path` itself, links not followed: a plain file, nothing there, or anything
// else (a folder, a link or other reparse point, or an entry that cannot be read).
OwnEntry ownEntry(const std::string& path);

}  // namespace claude
