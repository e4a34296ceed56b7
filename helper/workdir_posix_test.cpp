/*
 * Checks which folder workFolder() picks as XDG_RUNTIME_DIR and the permissions of one real folder
 * change. Every case shares that folder, so each sets its mode afresh before asking.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_claude.h"
#include "helper/workdir.h"
#include "testutil.h"

namespace {

TEST(WorkFolder, RuntimeFolderWhenPrivateElseTheUsersOwnNameInTemp) {
  testutil::TempDir tmp;
  const std::string runtime = tmp.path() + "/run", temp = tmp.path() + "/tmp";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(temp);
  fake::ScopedEnv useTemp("TMPDIR", temp);
  const std::string inTemp = temp + "/lumetra-claude-helper-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::optional<std::string> runtimeVar;
    mode_t mode;
    std::string want;
  };
  // The mode is given to the real runtime folder even where the variable names something else. A
  // link is turned down because lstat looks at the link itself, which is not a directory.
  const Case cases[] = {
      {"private runtime folder", runtime, 0700, runtime + "/lumetra-claude-helper"},
      {"runtime folder others can write to", runtime, 0733, inTemp},
      {"runtime folder the group can write to", runtime, 0770, inTemp},
      {"no runtime folder", std::nullopt, 0700, inTemp},
      {"empty variable", "", 0700, inTemp},
      {"relative path", "run", 0700, inTemp},
      {"missing folder", runtime + "/gone", 0700, inTemp},
      {"a link to a private folder", tmp.path() + "/link", 0700, inTemp},
  };
  ASSERT_EQ(::symlink(runtime.c_str(), (tmp.path() + "/link").c_str()), 0);
  for (const Case& c : cases) {
    // chmod sets the bits exactly, where a mode given at creation would be cut by the umask.
    ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
    fake::ScopedEnv var("XDG_RUNTIME_DIR", c.runtimeVar);
    EXPECT_EQ(helper::workFolder(), c.want) << c.name;
  }
}

}  // namespace
