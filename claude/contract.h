// What the helper gives the claude program and what it relies on getting back, in one place:
// the probe arguments and members read back, the environment rules, the names it is found by
// (a completion's 21 arguments are built by the helper's runArgs). Constants only.
#pragma once

#include <array>
#include <string_view>

namespace claude {

// The variable forced into every child's environment, and its entry.
inline constexpr std::string_view forcedEnvName = "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC";
inline constexpr std::string_view forcedEnvEntry = "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1";
// Secrets never handed to the child (names compared without case).
inline constexpr std::array<std::string_view, 2> droppedEnv = {"ANTHROPIC_API_KEY",
                                                               "ANTHROPIC_AUTH_TOKEN"};

// Health probes: on exit status 0 the first line of standard output is the version; the
// login probe prints one JSON object with "loggedIn" (boolean) and "authMethod" (string).
inline constexpr std::array<std::string_view, 1> versionArgs = {"--version"};
inline constexpr std::array<std::string_view, 3> loginArgs = {"auth", "status", "--json"};
inline constexpr std::string_view loggedInMember = "loggedIn";
inline constexpr std::string_view authMethodMember = "authMethod";

// The completion run reads one stream-json user line on standard input and writes one JSON
// object per line; the last object whose "type" is "result" is the answer.
inline constexpr std::string_view resultType = "result";

// The command name looked up in PATH; on POSIX also the native installer's program in
// home/.local/bin.
inline constexpr std::string_view commandName = "claude";
// Windows: the native installer's program (home\.local\bin), npm's wrapper (%APPDATA%\npm),
// and where, beside the wrapper, a package that brings its native program keeps it.
inline constexpr std::string_view nativeInstallName = "claude.exe";
inline constexpr std::string_view npmInstallName = "claude.cmd";
inline constexpr std::array<std::string_view, 5> npmNativeProgram = {
    "node_modules", "@anthropic-ai", "claude-code", "bin", "claude.exe"};

}  // namespace claude
