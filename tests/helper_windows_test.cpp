// The helper program on Windows, driven from outside: what only this system can show.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/os.h"
#include "fake_claude.h"
#include "process.h"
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

fs::path utf8Path(const std::string& s) {
  std::u16string w = base::toUTF16(s);
  return fs::path(std::wstring(w.begin(), w.end()));
}

std::string health(unsigned short port) {
  auto r = testutil::request(
      port, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  return r ? r->body : "no reply";
}

// The arguments come from the wide command line: letters outside the ANSI code page, and
// spaces, reach the helper intact, and so do the paths it runs.
TEST(HelperWindows, ClaudePathWithAnyLetters) {
  for (std::string dir : {"C:\\probe\\Clàude Cöde", "C:\\probe\\Программы", "C:\\probe\\日本 語"}) {
    SCOPED_TRACE(dir);
    testutil::HelperFolders f;
    std::string claudePath = dir + "\\claude.exe";
    fs::create_directories(utf8Path(dir));
    fs::copy_file(FAKE_CLAUDE, utf8Path(claudePath), fs::copy_options::overwrite_existing);
    fake::Script{.stdoutText = "2.1.3 (Claude Code)\n"}.writeTo(f.fakeDir, fake::versionMode);
    fake::Script{.stdoutText = R"({"loggedIn":true,"authMethod":"claude.ai"})"}.writeTo(
        f.fakeDir, fake::authMode);
    fake::Script{.stdoutText = "{\"type\":\"result\",\"result\":\"ran\"}\n"}.writeTo(f.fakeDir,
                                                                                     fake::runMode);
    unsigned short port = testutil::freePort();
    testutil::Background helper(testutil::programSpec(
        HELPER_BIN, {"--port", std::to_string(port), "--claude", claudePath},
        {"TMP=" + f.tmp, "TEMP=" + f.tmp, std::string(fake::dirVar) + "=" + f.fakeDir}));
    ASSERT_TRUE(testutil::waitForPort(port));

    std::string want = boost::json::serialize(boost::json::value(claudePath));
    std::string report = health(port);
    EXPECT_NE(report.find("\"installed\":true"), std::string::npos) << report;
    EXPECT_NE(report.find("\"path\":" + want), std::string::npos) << report;
    EXPECT_NE(report.find("\"version\":\"2.1.3 (Claude Code)\""), std::string::npos) << report;

    const std::string body =
        R"({"system":"s","content":[{"type":"text","text":"hi"}],"schema":{},"model":"sonnet"})";
    auto r = testutil::request(
        port, "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("\"result\":{\"result\":\"ran\",\"type\":\"result\"}"),
              std::string::npos)
        << r->body;
    EXPECT_NE(r->body.find("\"exit\":0"), std::string::npos) << r->body;
  }
  std::error_code ec;
  fs::remove_all("C:\\probe", ec);
}

// An origin with letters beyond ASCII is kept byte for byte: logged as UTF-8 and matched
// exactly, never in another spelling of the same host.
TEST(HelperWindows, OriginWithAnyLetters) {
  const std::string origin = "https://bücher.example";
  unsigned short port = testutil::freePort();
  testutil::Background helper(
      testutil::programSpec(HELPER_BIN, {"--port", std::to_string(port), "--origin", origin}));
  ASSERT_TRUE(testutil::waitForPort(port));
  auto preflight = [&](const std::string& page) {
    return testutil::request(
        port, "OPTIONS /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nOrigin: " + page + "\r\nAccess-Control-Request-Method: POST\r\n\r\n");
  };
  auto allowed = preflight(origin);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 204);
  EXPECT_EQ(allowed->header("Access-Control-Allow-Origin"), origin);
  for (const std::string other : {"https://xn--bcher-kva.example", "https://bucher.example"}) {
    auto refused = preflight(other);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << other;
  }
  claude::runResult out = helper.stop();
  EXPECT_NE(
      out.err.find("listening on http://127.0.0.1:" + std::to_string(port) + " for " + origin),
      std::string::npos)
      << out.err;
}

}  // namespace
