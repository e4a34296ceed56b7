// The program's command line: one table names each option, gives its usage text and says
// where its value goes. Parsing is a pure function of the arguments and the usage a fixed
// text, so both are safe from any thread; writing them out and the exit status are main's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "helper/defaults.h"

namespace helper {

// The program's identifier: the usage's heading and the first word of the version line.
inline constexpr std::string_view programName = "lumetra-claude-helper";
// The log file in the folder of that name under the user's local application data (Windows,
// when standard error goes nowhere).
inline constexpr std::string_view logFileName = "helper.log";

// The name another program of the same user sets to ask the copy on `port` to stop (on
// Windows, the event "Local\lumetra-claude-helper-stop-<port>"; the installer uses it too).
std::string stopEventName(long long port);

// The repeatable origin option: every occurrence appends its value, nothing is split.
struct multiFlag {
  std::vector<std::string> values;
  void Set(std::string v);
  // The values joined with "," and no spaces.
  std::string String() const;
};

// The values of the options; a default-made one holds their defaults.
struct Flags {
  long long port = defaultPort();
  std::string claude;
  long long parallel = 2;
  bool version = false;
  multiFlag origin;
};

// What the command line asks for: help, or a run with these flags.
struct ParsedFlags {
  bool help = false;
  Flags flags;  // meaningful only when not help
};

// `args` are the arguments after the program's name. Options take one or two dashes, a value
// after "=" or as the next argument (a switch only after "="). Every argument is an option or
// an option's value: there are no other words, so none may follow "--" either. The first
// help request or fault, from the left, decides; a fault is an invalid status whose message is
// one line saying what is wrong.
base::Result<ParsedFlags> parseFlags(const std::vector<std::string>& args);

// "Usage of lumetra-claude-helper:" and two lines per option, in name order.
std::string flagsUsage();

}  // namespace helper
