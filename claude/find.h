// Locating the claude program and choosing what runs: the configured path alone when one is
// given, else PATH, else the usual places of an installation; then which file starts and
// whether a completion may start it. Health and completions both take this one choice. Asked
// afresh at every call, so installing or removing Claude Code takes effect at the next request.
// Callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude {

// What a request runs: health reports `path` and probes it, a completion runs it only when
// `completions` is set.
struct Program {
  std::string path;  // empty: nothing to run, Claude Code counts as not installed
  bool completions = false;
  // npm's package without its native program (its install script did not run, and no platform
  // package brings one): `path` is reported, nothing is run, not even for health.
  bool placeholder = false;
  // npm's claude.cmd wrapper without a native program beside it (an older, JavaScript package):
  // reported, never run for a completion. Any other program that is no ".exe" is just that.
  bool npmWrapper = false;
};

// This system's choice: on POSIX any program found; on Windows windowsProgram of what was found;
// then, on both, platformProgram of that.
Program chooseProgram(const std::string& claudeBin);

// The program's path as found (relative when it was given or built relative), or empty.
std::string find(const std::string& claudeBin);
// The entry at `path` can be read (following links) and is not a folder.
bool isFile(const std::string& path);

// The Windows rules, in portable code so that every build tests them. cmd.exe re-parses the
// command line of a .cmd or .bat program, so only an ".exe" (any letter case) runs for a
// completion. npm's claude.cmd only starts the native program its package keeps beside it; when
// that is there, it is what runs, for health and completions alike, as long as it is a plain
// file: anything else at its place (a folder, a link, an entry that cannot be read) is taken for
// npm's placeholder (see platformProgram), and the wrapper is never the way round. Without it (an
// older, JavaScript package) the wrapper is reported and probed, but a completion does not run it.
Program windowsProgram(const std::string& found);

// npm's package keeps in bin/claude.exe a text placeholder that its install script replaces
// with the native program of the system; the native program itself comes in a platform
// package (@anthropic-ai/claude-code-<platform>), nested in the package's own node_modules or
// beside it. When `chosen` leads to the package's bin entry (on POSIX through npm's links) and
// that entry is not a native program of this system (a plain file with its header: anything
// else, a link or a folder included, is not), the platform package's program runs in its
// place, if it is a native program itself; without one the result is the placeholder. Nothing
// else is changed. Never runs anything.
Program platformProgram(const Program& chosen);

// Platform parts (find_posix.cpp, find_windows.cpp).
// The places tried after PATH, in order; an unknown home or APPDATA leaves an empty first part,
// and the candidate is then relative.
std::vector<std::string> fixedPlaces();
enum class OwnEntry { absent, file, other };
// The entry at `path` itself, links not followed: a plain file, nothing there, or anything
// else (a folder, a link or other reparse point, or an entry that cannot be read).
OwnEntry ownEntry(const std::string& path);
// The file at `path` starts as a program of this system does (ELF on Linux, MZ on Windows);
// Linux follows links, Windows takes only a plain file.
bool nativeProgram(const std::string& path);
// Where the link at `path` points, its folder resolved and its last entry not; none when
// `path` is no link (always on Windows, where links are not followed).
std::optional<std::string> linkTarget(const std::string& path);
// The platform packages' names that can hold this system's program, in the order tried, and
// the program's name in them.
std::vector<std::string_view> platformPackages();
extern const std::string_view platformProgramName;

}  // namespace claude
