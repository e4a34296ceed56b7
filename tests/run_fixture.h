// Runs of the fake claude through claude::run: a folder of the test's own for the fake's script
// and records, and a work folder inside it that does not exist yet. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/os.h"
#include "claude/run.h"
#include "claude/spawn.h"
#include "fake_claude.h"
#include "testutil.h"

namespace testutil {

class RunFixture : public ::testing::Test {
 protected:
  RunFixture()
      : dir(base::joinPath({tmp.path(), "fake"})),
        work(base::joinPath({tmp.path(), "work"})),
        useDir(fake::dirVar, dir) {
    // As the helper program does at start-up: runs' escaped descendants end with them.
    claude::containRunTrees();
    std::filesystem::create_directories(dir);
  }

  // Writes the script and runs the fake to its end.
  claude::runResult go(const fake::Script& s, std::optional<std::string_view> input = std::nullopt,
                       const std::vector<std::string>& args = {"-p"}) {
    s.writeTo(dir);
    return claude::run(base::Context::Background(), work, FAKE_CLAUDE, args, input);
  }

  fake::Record record(int n = 0) {
    auto r = fake::Record::read(dir, n);
    EXPECT_TRUE(r.has_value()) << "the fake left no record " << n;
    return r.value_or(fake::Record{});
  }

  TempDir tmp;
  std::string dir, work;
  fake::ScopedEnv useDir;
};

}  // namespace testutil
