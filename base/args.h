// The program's arguments after its name, as UTF-8. On Windows they come from the wide command
// line: main's argv is in the ANSI code page and loses every letter outside it. Called from
// main; stateless.
#pragma once

#include <string>
#include <vector>

namespace base {

std::vector<std::string> commandArgs(int argc, char** argv);

}  // namespace base
