// Windows process-creation text built portably: the command line that CommandLineToArgvW
// splits back into the same arguments, and the UTF-16 environment block CreateProcessW takes.
// Pure functions of their arguments; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace claude {

// The longest command line CreateProcessW takes: 32,767 characters with its closing NUL.
// A longer one is refused, or, under Wine, silently cut short.
inline constexpr std::size_t maxCommandLine = 32766;

// One argument as it must appear on a command line: unchanged when it needs no quotes,
// otherwise quoted with the backslashes before a quote (and before the closing quote)
// doubled. An empty argument is "".
std::string quoteArg(std::string_view arg);

// The whole command line: the program, then each argument quoted, separated by one space. The
// program is never escaped (the first token is read up to the next quote) and is quoted
// whenever it holds anything but ASCII letters, digits, backslashes and "/:._-"; a .cmd program
// runs through cmd.exe, which reads "&", "^", "(", ")", blanks and the like in it as syntax and
// then runs whatever follows. Quotes do not stop cmd.exe from expanding %NAME% of a defined
// variable.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);
// The length of commandLine(program, args) in UTF-16 characters, the unit of maxCommandLine,
// counted without building it (an argument may be megabytes). The texts are valid UTF-8.
std::size_t commandLineLength(std::string_view program, const std::vector<std::string>& args);

// The environment block for CreateProcessW with CREATE_UNICODE_ENVIRONMENT: of several
// entries whose names differ only in letter case the last one is kept (in its place), except
// that each of the helper's forced entries (claude's forcedEnv), when given, is the one kept of
// its name, as Windows names have no case; the order is kept otherwise, SYSTEMROOT=systemRoot is
// added at the end when no entry names it (and systemRoot is not empty), each entry ends with a NUL
// and one more NUL ends the block. Empty entries and entries holding a NUL cannot be written and
// are left out.
std::u16string environmentBlock(const std::vector<std::string>& env, std::string_view systemRoot);

}  // namespace claude
