#include <gtest/gtest.h>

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

}  // namespace
}  // namespace claude
