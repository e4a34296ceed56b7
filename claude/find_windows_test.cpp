#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/os.h"
#include "claude/find.h"
#include "fake_claude.h"
#include "testutil.h"

namespace claude {
namespace {

void touch(const std::vector<std::string_view>& parts) {
  std::string path = base::joinPath(parts);
  base::makePrivateDir(path.substr(0, path.find_last_of('\\')));
  std::ofstream(path, std::ios::binary) << "x";
}

// The home folder is USERPROFILE here, never HOME (which Wine and MSYS shells also set);
// with the native installer's program and the npm wrapper both present, home wins.
TEST(FindWindows, FixedPlacesUnderUserProfileAndAppData) {
  testutil::TempDir profile, home, appdata, empty;
  fake::ScopedEnv path("PATH", empty.path()), up("USERPROFILE", profile.path()),
      h("HOME", home.path()), ad("APPDATA", appdata.path());
  touch({home.path(), ".local", "bin", "claude.exe"});
  touch({appdata.path(), "npm", "claude.cmd"});
  EXPECT_EQ(find(""), base::joinPath({appdata.path(), "npm", "claude.cmd"}));
  touch({profile.path(), ".local", "bin", "claude.exe"});
  EXPECT_EQ(find(""), base::joinPath({profile.path(), ".local", "bin", "claude.exe"}));
  // On PATH, the npm wrapper is found through PATHEXT before anything in the fixed places.
  fake::ScopedEnv onPath("PATH", base::joinPath({appdata.path(), "npm"}));
  EXPECT_EQ(find(""), base::joinPath({appdata.path(), "npm", "claude.cmd"}));
}

// npm's wrapper, wherever it was found, gives way to the native program its package keeps
// beside it; without that program the wrapper is what health sees, and no completion runs it.
TEST(FindWindows, NpmWrapperGivesWayToItsNativeProgram) {
  testutil::TempDir profile, appdata, empty;
  fake::ScopedEnv path("PATH", empty.path()), up("USERPROFILE", profile.path()),
      ad("APPDATA", appdata.path());
  std::string npm = base::joinPath({appdata.path(), "npm"});
  std::string cmd = base::joinPath({npm, "claude.cmd"});
  std::string native =
      base::joinPath({npm, "node_modules", "@anthropic-ai", "claude-code", "bin", "claude.exe"});
  touch({cmd});
  EXPECT_EQ(chooseProgram("").path, cmd);
  EXPECT_FALSE(chooseProgram("").completions);

  // An empty file there is npm's placeholder, with no platform package to stand in for it.
  touch({native});
  EXPECT_EQ(chooseProgram("").path, native);
  EXPECT_FALSE(chooseProgram("").completions);
  EXPECT_TRUE(chooseProgram("").placeholder);

  std::filesystem::remove(native);
  std::filesystem::copy_file(FAKE_CLAUDE, native);
  for (const char* how : {"APPDATA", "PATH", "option"}) {
    SCOPED_TRACE(how);
    fake::ScopedEnv onPath("PATH", std::string(how) == "PATH" ? npm : empty.path());
    Program p = chooseProgram(std::string(how) == "option" ? cmd : "");
    EXPECT_EQ(p.path, native);
    EXPECT_TRUE(p.completions);
  }
}

// A symbolic link in the native program's place is never followed, and the wrapper is not run
// instead: it is taken for npm's placeholder. Wine reports success for CreateSymbolicLinkW but
// makes no entry; there the test has nothing to check.
TEST(FindWindows, LinkInTheNativeProgramsPlaceIsAPlaceholder) {
  testutil::TempDir profile, appdata, empty;
  fake::ScopedEnv path("PATH", empty.path()), up("USERPROFILE", profile.path()),
      ad("APPDATA", appdata.path());
  std::string npm = base::joinPath({appdata.path(), "npm"});
  std::string native =
      base::joinPath({npm, "node_modules", "@anthropic-ai", "claude-code", "bin", "claude.exe"});
  std::string program = base::joinPath({appdata.path(), "elsewhere.exe"});
  touch({npm, "claude.cmd"});
  touch({program});
  base::makePrivateDir(native.substr(0, native.find_last_of('\\')));
  std::u16string link = base::toUTF16(native), target = base::toUTF16(program);
  CreateSymbolicLinkW(reinterpret_cast<LPCWSTR>(link.c_str()),
                      reinterpret_cast<LPCWSTR>(target.c_str()),
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (GetFileAttributesW(reinterpret_cast<LPCWSTR>(link.c_str())) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system made no symbolic link";
  }
  EXPECT_EQ(chooseProgram("").path, native);
  EXPECT_FALSE(chooseProgram("").completions);
  EXPECT_TRUE(chooseProgram("").placeholder);
}

}  // namespace
}  // namespace claude
