// The helper program's start-up against what it finds on the computer: a port held by another
// program, prompt files left by a copy that was ended during a run, a copy running on another
// port.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>

#include "base/os.h"
#include "fake_claude.h"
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
// removes such files once it listens, and nothing else of the folder: no file a running copy
// holds, no folder, no link.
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
  // A file that a running copy holds, and a link planted to another file.
  auto held = base::writeHeldFile(f.workdir, "prompt-", ".txt", "running");
  ASSERT_TRUE(held.ok()) << held.message();
  std::ofstream(fs::path(f.tmp) / "target.txt") << "elsewhere";
  std::error_code linkError;
  fs::create_symlink(fs::path(f.tmp) / "target.txt", fs::path(f.workdir) / "prompt-3.txt",
                     linkError);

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
  EXPECT_TRUE(fs::exists(held->path()));
  if (!linkError) {
    EXPECT_TRUE(fs::is_symlink(fs::path(f.workdir) / "prompt-3.txt"));
  }
  EXPECT_TRUE(fs::exists(fs::path(f.tmp) / "target.txt"));
}

// Copies on two ports share the work folder: the second one's start-up clean-up leaves the
// prompt file of the first one's run alone, and that run ends with its system prompt.
TEST(Start, SecondCopyLeavesTheFirstOnesRunningPrompt) {
  using namespace std::chrono_literals;
  testutil::HelperFolders f;
  fake::Script{.stdoutText = "{\"type\":\"result\"}\n", .gate = true}.writeTo(f.fakeDir);
  auto start = [&f](unsigned short port) {
    return std::make_unique<testutil::Background>(
        testutil::programJob(HELPER_BIN, {"--port", std::to_string(port), "--claude", FAKE_CLAUDE},
                             {"TMPDIR=" + f.tmp, "TMP=" + f.tmp, "TEMP=" + f.tmp,
                              std::string(fake::dirVar) + "=" + f.fakeDir}));
  };
  auto request = [](unsigned short port, const std::string& line, const std::string& body) {
    std::string r = line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty()) {
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
    }
    return r + "\r\n" + body;
  };
  const std::string system = "the first copy's system prompt";
  const std::string body = R"({"system":")" + system +
                           R"(","content":[{"type":"text","text":"t"}],"schema":{},"model":"m"})";

  unsigned short first = testutil::freePort();
  auto one = start(first);
  ASSERT_TRUE(testutil::waitForPort(first));
  testutil::Conn run(first);
  ASSERT_TRUE(run.send(request(first, "POST /v1/complete HTTP/1.1", body)));
  ASSERT_TRUE(fake::Record::waitFor(f.fakeDir, 0, "argv"));

  unsigned short second = testutil::freePort();
  auto two = start(second);
  ASSERT_TRUE(testutil::waitForPort(second));
  // Its first reply comes once serving has begun, after the clean-up.
  ASSERT_TRUE(testutil::request(second, request(second, "GET / HTTP/1.1", "")));

  fake::openGate(f.fakeDir);
  auto reply = run.readResponse(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  auto rec = fake::Record::read(f.fakeDir, 0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->prompt, system);
  EXPECT_EQ(rec->promptAtEnd, system);
}

}  // namespace
