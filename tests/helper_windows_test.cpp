// The helper program on Windows, driven from outside: what only this system can show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "programs.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Both copies bind with SO_EXCLUSIVEADDRUSE: the second one's bind fails with
// WSAEADDRINUSE, and it ends quietly.
TEST(HelperWindows, SecondCopyEndsQuietly) {
  unsigned short port = testutil::freePort();
  std::vector<std::string> args = {"--port", std::to_string(port)};
  testutil::Background first(testutil::programSpec(HELPER_BIN, args));
  ASSERT_TRUE(testutil::waitForPort(port));
  claude::runResult second = testutil::runProgram(testutil::programSpec(HELPER_BIN, args));
  EXPECT_EQ(second.exitCode, 0);
  auto l = lines(second.err);
  ASSERT_EQ(l.size(), 2u) << second.err;
  EXPECT_EQ(l[1].substr(l[1].size() > 20 ? 20 : 0),
            "another copy of the helper already runs on port " + std::to_string(port) +
                " \u2013 nothing to do");
  EXPECT_FALSE(first.exited(0ms)) << "the first copy stopped serving";
}

// cmd.exe re-parses a .cmd program's command line, so a completion never starts one. The
// wrapper records every start; health, which runs whatever it finds, shows that it does.
TEST(HelperWindows, CmdProgramIsNeverStartedForACompletion) {
  testutil::HelperFolders f;
  std::string record = (fs::path(f.dir.path()) / "ran.txt").string();
  std::string cmd = (fs::path(f.dir.path()) / "claude.cmd").string();
  std::ofstream(cmd, std::ios::binary) << "@echo off\r\necho %*>>\"" << record << "\"\r\n";
  unsigned short port = testutil::freePort();
  testutil::Background helper(
      testutil::programSpec(HELPER_BIN, {"--port", std::to_string(port), "--claude", cmd},
                            {"TMP=" + f.tmp, "TEMP=" + f.tmp}));
  ASSERT_TRUE(testutil::waitForPort(port));
  const std::string body =
      R"({"system":"s","content":[{"type":"text","text":"x\"&echo hi"}],"schema":{},)"
      R"("model":"sonnet"})";
  auto r = testutil::request(
      port, "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"error\":\"not_installed\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("installed with npm"), std::string::npos) << r->body;
  EXPECT_FALSE(fs::exists(record)) << "the completion started the .cmd program";

  auto h = testutil::request(
      port, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_NE(h->body.find("\"installed\":true"), std::string::npos) << h->body;
  EXPECT_TRUE(fs::exists(record)) << "the wrapper records nothing even when run";
}

}  // namespace
