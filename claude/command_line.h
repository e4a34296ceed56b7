// Windows process-creation text built portably: the command line that CommandLineToArgvW
// splits back into the same arguments, and the UTF-16 environment block CreateProcessW takes.
// Pure functions of their arguments; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace claude {

// One argument as it must appear on a command line: unchanged when it needs no quotes,
// otherwise quoted with the backslashes before a quote (and before the closing quote)
// doubled. An empty argument is "".
std::string quoteArg(std::string_view arg);

// The whole command line: the program (quoted when it holds blanks, never escaped: the first
// token is read up to the next quote), then each argument quoted, separated by one space.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

// The environment block for CreateProcessW with CREATE_UNICODE_ENVIRONMENT: of several
// entries whose names differ only in letter case the last one is kept (in its place), the
// order is kept otherwise, SYSTEMROOT=systemRoot is added at the end when no entry names it
// (and systemRoot is not empty), each entry ends with a NUL and one more NUL ends the block.
// Empty entries and entries holding a NUL cannot be written and are left out.
std::u16string environmentBlock(const std::vector<std::string>& env, std::string_view systemRoot);

}  // namespace claude
