// The helper program on Windows, driven from outside: what only this system can show.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/os.h"
#include "fake_claude.h"
#include "programs.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::lines;

// Both copies bind with SO_EXCLUSIVEADDRUSE: the second one's bind fails with
// WSAEADDRINUSE, and it ends quietly.
TEST(HelperWindows, SecondCopyEndsQuietly) {
  unsigned short port = testutil::freePort();
  std::vector<std::string> args = {"--port", std::to_string(port)};
  testutil::Background first(testutil::programJob(HELPER_BIN, args));
  ASSERT_TRUE(testutil::waitForPort(port));
  claude::runResult second = testutil::runProgram(testutil::programJob(HELPER_BIN, args));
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
      testutil::programJob(HELPER_BIN, {"--port", std::to_string(port), "--claude", cmd},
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

// Claude Code from npm, as `npm install -g` leaves it in the user's AppData\Roaming\npm: a
// claude.cmd wrapper (which records every start here) and, in newer packages, the native
// claude.exe it starts. That exe, when it is a plain file, is what health reports and probes and
// what a completion runs; without it a completion gets the npm message; whatever else is in its
// place, nothing goes through cmd.exe.
TEST(HelperWindows, NpmInstallRunsItsNativeProgramNeverTheWrapper) {
  enum class Native { program, none, notAProgram, folder };
  struct Case {
    const char* name;
    Native native;
    std::string completion;  // the start of the reply
    bool healthRunsWrapper;
  };
  const Case cases[] = {
      {"native program", Native::program, R"({"exit":0,)", false},
      {"older package", Native::none,
       R"({"error":"not_installed","message":"Claude Code was installed with npm.)", true},
      // npm's placeholder without a platform package: never run.
      {"not a program in its place", Native::notAProgram,
       R"({"error":"not_installed","message":"Claude Code was installed with npm, but its )"
       R"(install script did not run)",
       false},
      {"a folder in its place", Native::folder,
       R"({"error":"not_installed","message":"Claude Code was installed with npm, but its )"
       R"(install script did not run)",
       false},
  };
  const std::string body =
      R"({"system":"s","content":[{"type":"text","text":"x\"&echo hi"}],"schema":{},)"
      R"("model":"sonnet"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::HelperFolders f;
    std::string appdata = base::joinPath({f.dir.path(), "AppData", "Roaming"});
    std::string profile = base::joinPath({f.dir.path(), "profile"});
    std::string npm = base::joinPath({appdata, "npm"});
    std::string record = base::joinPath({f.dir.path(), "wrapper-ran.txt"});
    std::string native =
        base::joinPath({npm, "node_modules", "@anthropic-ai", "claude-code", "bin", "claude.exe"});
    fs::create_directories(fs::path(native).parent_path());
    fs::create_directories(profile);
    std::ofstream(base::joinPath({npm, "claude.cmd"}), std::ios::binary)
        << "@echo off\r\necho %*>>\"" << record << "\"\r\n";
    switch (c.native) {
      case Native::program:
        fs::copy_file(FAKE_CLAUDE, native);
        break;
      case Native::none:
        break;
      case Native::notAProgram:
        std::ofstream(native) << "not a program";
        break;
      case Native::folder:
        fs::create_directories(native);
        break;
    }
    fake::Script{.stdoutText = "2.1.328 (Claude Code)\n"}.writeTo(f.fakeDir, fake::versionMode);
    fake::Script{.stdoutText = "{\n  \"loggedIn\": true,\n  \"authMethod\": \"claude.ai\"\n}\n"}
        .writeTo(f.fakeDir, fake::authMode);
    fake::Script{.stdoutText = "{\"type\":\"result\",\"result\":\"ok\"}\n"}.writeTo(f.fakeDir);

    // Nothing of claude's on PATH and no native installer's program under the home folder.
    std::string systemRoot = base::getEnv("SystemRoot").value_or(R"(C:\windows)");
    unsigned short port = testutil::freePort();
    testutil::Background helper(testutil::programJob(
        HELPER_BIN, {"--port", std::to_string(port)},
        {"TMP=" + f.tmp, "TEMP=" + f.tmp, "APPDATA=" + appdata, "USERPROFILE=" + profile,
         "PATH=" + base::joinPath({systemRoot, "system32"}) + ";" + systemRoot,
         std::string(fake::dirVar) + "=" + f.fakeDir}));
    ASSERT_TRUE(testutil::waitForPort(port));
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    auto r = testutil::request(port, "POST /v1/complete HTTP/1.1\r\n" + host +
                                         "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.substr(0, c.completion.size()), c.completion) << r->body;
    EXPECT_FALSE(fs::exists(record)) << "the completion started the wrapper";

    auto h = testutil::request(port, "GET /v1/health HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_TRUE(h);
    boost::json::object report = boost::json::parse(h->body).as_object();
    EXPECT_EQ(fs::exists(record), c.healthRunsWrapper) << h->body;
    switch (c.native) {
      case Native::program: {
        EXPECT_EQ(boost::json::serialize(report), boost::json::serialize(boost::json::object{
                                                      {"auth_method", "claude.ai"},
                                                      {"helper", "1.0.0"},
                                                      {"installed", true},
                                                      {"logged_in", true},
                                                      {"path", native},
                                                      {"version", "2.1.328 (Claude Code)"}}));
        ASSERT_EQ(fake::Record::count(f.fakeDir), 3);
        auto run = fake::Record::read(f.fakeDir, 0);
        EXPECT_EQ(run->argv, testutil::completionArgs("{}", "sonnet", "low", run->argv.back()));
        break;
      }
      case Native::none:
        EXPECT_EQ(boost::json::value_to<std::string>(report.at("path")),
                  base::joinPath({npm, "claude.cmd"}));
        break;
      case Native::notAProgram:
      case Native::folder:
        EXPECT_EQ(report.at("installed"), true);
        EXPECT_EQ(boost::json::value_to<std::string>(report.at("path")), native);
        EXPECT_FALSE(report.contains("version"));
        break;
    }
    if (c.native != Native::program) {
      EXPECT_EQ(fake::Record::count(f.fakeDir), 0);
    }
  }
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
    testutil::Background helper(testutil::programJob(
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
      testutil::programJob(HELPER_BIN, {"--port", std::to_string(port), "--origin", origin}));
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

// The helper serving with the fake claude.exe on a free port, its temporary folder the
// test's, and `extraEnv` in its environment.
struct ServedWithFake : testutil::ServedHelper {
  explicit ServedWithFake(std::vector<std::string> extraEnv = {},
                          std::string program = FAKE_CLAUDE) {
    EXPECT_TRUE(start({"--claude", program}, std::move(extraEnv)));
  }
};

// Windows takes 32,766 characters of command line and Wine cuts a longer one short, so that a
// run without its last arguments looked finished. Past the limit nothing starts.
TEST(HelperWindows, SchemaPastTheCommandLineLimitStartsNothing) {
  ServedWithFake s;
  auto r = s.complete(testutil::bodyWithSchema(40000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("error":"failed")"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("The schema is too large to pass to Claude Code on this computer, by "),
            std::string::npos)
      << r->body;
  EXPECT_EQ(fake::Record::count(s.fakeDir), 0) << "the program was started";
  EXPECT_TRUE(!fs::exists(s.workdir) || fs::is_empty(s.workdir)) << "a prompt file was left";

  r = s.complete(testutil::bodyWithSchema(30000));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("exit":0)"), std::string::npos) << r->body;
  auto rec = fake::Record::read(s.fakeDir, 0);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->argv.size(), 21u);
  EXPECT_EQ(rec->argv[7].size(), 30000u);
  EXPECT_EQ(rec->argv[19], "--system-prompt-file");
  EXPECT_TRUE(rec->promptExisted);
}

// Windows names have no case: the user's own variant of a forced variable must not be the
// one claude reads.
TEST(HelperWindows, ChildSeesOnlyTheForcedVariables) {
  for (const char* variant :
       {"claude_code_disable_nonessential_traffic=0", "Claude_Code_Disable_Nonessential_Traffic=0",
        "claude_code_disable_auto_memory=0", "CLAUDE_CODE_DISABLE_AUTO_MEMORY=0"}) {
    SCOPED_TRACE(variant);
    ServedWithFake s({variant});
    auto r = s.complete(testutil::bodyWithSchema(100));
    ASSERT_TRUE(r);
    auto rec = fake::Record::read(s.fakeDir, 0);
    ASSERT_TRUE(rec) << r->body;
    for (std::string forced :
         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "CLAUDE_CODE_DISABLE_AUTO_MEMORY"}) {
      std::vector<std::string> entries;
      for (const auto& e : rec->env) {
        std::string name = e.substr(0, e.find('='));
        for (auto& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (name == forced) entries.push_back(e);
      }
      EXPECT_EQ(entries, std::vector<std::string>{forced + "=1"});
    }
  }
}

// Health runs a found claude.cmd through cmd.exe, which reads "&" or "^" in an unquoted path
// as syntax: the probes then failed, and the rest of the line was run as a command.
TEST(HelperWindows, CmdProgramInAFolderWithCmdSyntaxReportsItsVersionAndLogin) {
  for (const char* folder : {"Tom&Jerry", "a^b", "x (1)"}) {
    SCOPED_TRACE(folder);
    testutil::TempDir dir;
    fs::path bin = fs::path(dir.path()) / folder / "npm";
    fs::create_directories(bin);
    std::string cmd = (bin / "claude.cmd").string();
    std::ofstream(cmd, std::ios::binary)
        << "@echo off\r\nif \"%~1\"==\"--version\" goto version\r\n"
           "echo {\"loggedIn\":true,\"authMethod\":\"claude.ai\"}\r\nexit /b 0\r\n"
           ":version\r\necho 2.1.7\r\n";
    ServedWithFake s({}, cmd);
    auto h = s.health();
    ASSERT_TRUE(h);
    EXPECT_NE(h->body.find(R"("version":"2.1.7")"), std::string::npos) << h->body;
    EXPECT_NE(h->body.find(R"("logged_in":true)"), std::string::npos) << h->body;
    EXPECT_NE(h->body.find(R"("auth_method":"claude.ai")"), std::string::npos) << h->body;
  }
}

}  // namespace
