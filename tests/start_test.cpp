// The helper program's start-up against what it finds on the computer: a port held by another
// program, prompt files left by a copy that was ended during a run.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>

#include "programs.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

using testutil::lines;

// A port taken by a plain listener that never answers is not a second copy: the helper says
// so and fails. (A running helper on the port still gives the quiet exit 0; see the command
// line tests.)
TEST(Start, PortHeldByAnotherProgramFails) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(other.local_endpoint().port());
  claude::runResult r = testutil::runProgram(testutil::programJob(HELPER_BIN, {"--port", port}));
  EXPECT_EQ(r.exitCode, 1);
  auto l = lines(r.err);
  ASSERT_EQ(l.size(), 2u) << r.err;
  EXPECT_EQ(l[1].substr(l[1].size() > 20 ? 20 : 0),
            "port " + port + " is in use by another program");
}

// A helper ended from outside during a run leaves its prompt file behind. The next copy
// removes such files once it listens, and nothing else of the folder.
TEST(Start, LeftoverPromptFilesAreRemoved) {
  testutil::HelperFolders f;
  fs::create_directories(f.workdir);
  fs::permissions(f.workdir, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> stale = {"prompt-1.txt", "prompt-4294967295.txt"};
  const std::vector<std::string> kept = {"prompt-.txt", "prompt-12a.txt", "prompt-1.txt.bak",
                                         "notes.txt", "xprompt-1.txt"};
  for (const auto& name : stale) std::ofstream(fs::path(f.workdir) / name) << "secret";
  for (const auto& name : kept) std::ofstream(fs::path(f.workdir) / name) << "mine";
  fs::create_directory(fs::path(f.workdir) / "prompt-2.txt");

  unsigned short port = testutil::freePort();
  testutil::Background helper(
      testutil::programJob(HELPER_BIN, {"--port", std::to_string(port)},
                           {"TMPDIR=" + f.tmp, "TMP=" + f.tmp, "TEMP=" + f.tmp}));
  ASSERT_TRUE(testutil::waitForPort(port));
  // The first reply comes once serving has begun, after the clean-up.
  auto root = testutil::request(
      port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(root);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(fs::path(f.workdir) / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::path(f.workdir) / name)) << name;
  EXPECT_TRUE(fs::is_directory(fs::path(f.workdir) / "prompt-2.txt"));
}

}  // namespace
