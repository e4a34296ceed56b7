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
    bool placeholder = false;
    bool npmWrapper = false;
  };
  const Case cases[] = {
      {"npm wrapper with its native program: that runs", "npm/claude.cmd", Native::file, "#", true},
      {"the wrapper's name in any letter case", "npm/Claude.CMD", Native::file, "#", true},
      {"an older package: the wrapper, never for a completion", "npm/claude.cmd", Native::none, "@",
       false, false, true},
      {"the wrapper's name without its package", "bin/claude.cmd", Native::none, "@", false, false,
       true},
      {"a .com", "bin/claude.com", Native::none, "@", false},
      {"a folder in the program's place: npm's placeholder", "npm/claude.cmd", Native::folder, "#",
       false, true},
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
    EXPECT_EQ(p.placeholder, c.placeholder);
    EXPECT_EQ(p.npmWrapper, c.npmWrapper);
  }
}

// npm's package with its placeholder, and the platform package's native program (a copy of the
// fake, a program of this system) nested in the package or beside it.
TEST(PlatformProgram, Choice) {
  enum class At { none, nested, beside, both };
  enum class Entry { text, empty, folder, native };
  struct Case {
    const char* name;
    Entry entry;          // what sits in the package's bin/claude.exe
    At at;                // where platform packages are
    bool platformNative;  // their program is a native program (else a text)
    std::size_t package;  // which of platformPackages() they are
    const char* want;     // "@": the entry, "n": nested, "b": beside
    bool completions, placeholder;
  };
  const Case cases[] = {
      {"placeholder, platform package beside", Entry::text, At::beside, true, 0, "b", true, false},
      {"placeholder, nested", Entry::text, At::nested, true, 0, "n", true, false},
      {"both: the nested one, as the package's own", Entry::text, At::both, true, 0, "n", true,
       false},
      {"the second platform name", Entry::text, At::beside, true, 1, "b", true, false},
      {"an empty placeholder", Entry::empty, At::beside, true, 0, "b", true, false},
      {"a folder in the placeholder's place", Entry::folder, At::nested, true, 0, "n", true, false},
      {"no platform package", Entry::text, At::none, true, 0, "@", false, true},
      {"the platform program is no program either", Entry::text, At::both, false, 0, "@", false,
       true},
      {"the install script ran: the package's own program", Entry::native, At::both, true, 0, "@",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    std::string scope = base::joinPath({root.path(), "node_modules", "@anthropic-ai"});
    std::string package = base::joinPath({scope, "claude-code"});
    std::string entry = base::joinPath({package, "bin", "claude.exe"});
    fs::create_directories(fs::path(entry).parent_path());
    switch (c.entry) {
      case Entry::text:
        std::ofstream(entry) << "echo \"Error: claude native binary not installed.\" >&2\n";
        break;
      case Entry::empty:
        std::ofstream{entry};
        break;
      case Entry::folder:
        fs::create_directories(entry);
        break;
      case Entry::native:
        fs::copy_file(FAKE_CLAUDE, entry);
        break;
    }
    std::string_view name = platformPackages().at(c.package);
    std::string nested =
        base::joinPath({package, "node_modules", "@anthropic-ai", name, platformProgramName});
    std::string beside = base::joinPath({scope, name, platformProgramName});
    for (const std::string& p : {nested, beside}) {
      if (c.at == At::none || (c.at == At::nested && p == beside) ||
          (c.at == At::beside && p == nested)) {
        continue;
      }
      fs::create_directories(fs::path(p).parent_path());
      if (c.platformNative) {
        fs::copy_file(FAKE_CLAUDE, p);
      } else {
        std::ofstream(p) << "not a program";
      }
    }
    std::string want = *c.want == '@' ? entry : *c.want == 'n' ? nested : beside;
    Program p = platformProgram({entry, true});
    EXPECT_EQ(p.path, want);
    EXPECT_EQ(p.completions, c.completions);
    EXPECT_EQ(p.placeholder, c.placeholder);
  }
}

// Only npm's package is looked into: any other program that is not one of this system's is
// left as it was chosen, and its start reports what is wrong with it.
TEST(PlatformProgram, OtherProgramsAsChosen) {
  testutil::TempDir root;
  std::string other = base::joinPath({root.path(), "bin", "claude.exe"});
  fs::create_directories(fs::path(other).parent_path());
  std::ofstream(other) << "not a program";
  Program p = platformProgram({other, true});
  EXPECT_EQ(p.path, other);
  EXPECT_TRUE(p.completions);
  EXPECT_FALSE(p.placeholder);
  EXPECT_EQ(platformProgram({}).path, "");
}

}  // namespace
}  // namespace claude
