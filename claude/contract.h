// What the helper gives the claude program and what it relies on getting back, in one place:
// the arguments and input of a completion and the events read back, the probe arguments and
// members read back, the environment rules, the names it is found by. Constants, and the two
// builders of a completion's arguments and input line. Pure; callable from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude {

// The variables forced into every child's environment, by name and entry, in the order they
// come first there: no traffic beyond the run's own requests, and none of the automatic memory
// claude keeps for a folder (the user's notes and earlier runs') in a page's run.
struct forcedVar {
  std::string_view name;
  std::string_view entry;
};
inline constexpr std::array<forcedVar, 2> forcedEnv = {
    forcedVar{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
              "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"},
    forcedVar{"CLAUDE_CODE_DISABLE_AUTO_MEMORY", "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1"}};
// Secrets never handed to the child (names compared without case).
inline constexpr std::array<std::string_view, 2> droppedEnv = {"ANTHROPIC_API_KEY",
                                                               "ANTHROPIC_AUTH_TOKEN"};

// Health probes: on exit status 0 the first line of standard output is the version; the
// login probe prints one JSON object with "loggedIn" (boolean) and "authMethod" (string).
inline constexpr std::array<std::string_view, 1> versionArgs = {"--version"};
inline constexpr std::array<std::string_view, 3> loginArgs = {"auth", "status", "--json"};
inline constexpr std::string_view loggedInMember = "loggedIn";
inline constexpr std::string_view authMethodMember = "authMethod";

// A completion's arguments, 21 in all, in this order: print mode with one stream-json line in
// and stream-json events out (which claude gives only with --verbose); the schema the answer
// must follow; a run that does nothing but answer (no tools, only the MCP servers given, which
// are none, no settings files, no session kept, no slash commands; the two empty strings are
// real, empty arguments); then the request's model, effort and system prompt file.
inline constexpr std::array<std::string_view, 6> streamArgs = {
    "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
inline constexpr std::string_view schemaOption = "--json-schema";
inline constexpr std::array<std::string_view, 7> answerOnlyArgs = {
    "--tools",           "", "--strict-mcp-config",     "--no-session-persistence",
    "--setting-sources", "", "--disable-slash-commands"};
inline constexpr std::string_view modelOption = "--model";
inline constexpr std::string_view effortOption = "--effort";
inline constexpr std::string_view promptFileOption = "--system-prompt-file";
// A streamed completion also asks for the answer's pieces as they are made ("stream_event"
// lines), right after the stream options: 22 arguments.
inline constexpr std::string_view partialMessagesOption = "--include-partial-messages";

// `schema` as it is to be passed (compacted).
std::vector<std::string> completionArgs(std::string_view schema, std::string_view model,
                                        std::string_view effort, std::string_view promptFile,
                                        bool partialMessages = false);

// One part of the user message: a text, or a picture whose source is base64 data.
struct source {
  std::string Type;
  std::string MediaType;
  std::string Data;
};
struct block {
  std::string Type;
  std::string Text;
  std::optional<source> Source;
};

// The completion's standard input: one user message of the blocks, as
// {"message":{"content":[blocks],"role":"user"},"type":"user"} and a line feed, each block
// with "type", "text" when not empty and "source" when present ("type", "media_type",
// "data"), strings escaped as in the replies.
std::string inputLine(const std::vector<block>& blocks);
// Its size in bytes, without building it.
std::size_t inputLineSize(const std::vector<block>& blocks);

// The completion's standard output is one JSON object per line; the last whose top-level
// "type" is the string "result" is the answer, passed on whole.
inline constexpr std::string_view typeMember = "type";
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
// npm's package on every system: its scope, name and bin folder, whose claude.exe is a text
// placeholder until the package's install script puts the native program there. The native
// program also comes in a platform package, "claude-code-<platform>" in the same scope.
inline constexpr std::array<std::string_view, 3> npmPackageBin = {"@anthropic-ai", "claude-code",
                                                                  "bin"};

}  // namespace claude
