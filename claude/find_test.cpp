#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/os.h"
#include "claude/find.h"
#include "testutil.h"

namespace claude {
namespace {

namespace fs = std::filesystem;

// The Windows choice, on real entries of whichever system runs the test.
TEST(WindowsProgram, Choice) {
  enum class Native { none, file, folder };
  struct Case {
    const char* name;
    const char* found;  // under the test's root; empty: nothing was found
    Native native;      // what sits where the found wrapper's package keeps its program
    const char* want;   // "@": the found path, "#": the native program's path
    bool completions;
  };
  const Case cases[] = {
      {"npm wrapper with its native program: that runs", "npm/claude.cmd", Native::file, "#", true},
      {"the wrapper's name in any letter case", "npm/Claude.CMD", Native::file, "#", true},
      {"an older package: the wrapper, never for a completion", "npm/claude.cmd", Native::none, "@",
       false},
      {"a folder in the program's place: nothing to run", "npm/claude.cmd", Native::folder, "",
       false},
      {"another .cmd is not npm's wrapper", "npm/tool.cmd", Native::file, "@", false},
      {"a .bat", "bin/claude.bat", Native::none, "@", false},
      {".exe in any letter case", "bin/claude.ExE", Native::none, "@", true},
      {"no extension", "bin/claude", Native::none, "@", false},
      {"a dot in a folder's name only", "bin.exe/claude", Native::none, "@", false},
      {"nothing found", "", Native::none, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    std::string found, native;
    if (*c.found != '\0') {
      fs::path f = fs::path(root.path()) / c.found;
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "@echo off\r\n";
      found = f.string();
      native = base::joinPath({f.parent_path().string(), "node_modules", "@anthropic-ai",
                               "claude-code", "bin", "claude.exe"});
      fs::create_directories(fs::path(native).parent_path());
      if (c.native == Native::file) std::ofstream(native) << "x";
      if (c.native == Native::folder) fs::create_directories(native);
    }
    std::string want = c.want;
    if (want == "@") want = found;
    if (want == "#") want = native;
    Program p = windowsProgram(found);
    EXPECT_EQ(p.path, want);
    EXPECT_EQ(p.completions, c.completions);
  }
}

}  // namespace
}  // namespace claude
