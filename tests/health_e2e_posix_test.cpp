// The health report of the helper program over loopback HTTP, with the fake claude found in
// each of its places or not at all, probes that answer, fail, hang, and a page that leaves
// in the middle of a check; and completions run by the program found in those places.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "fake_claude.h"
#include "programs.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The helper started with its own PATH, home and temporary folder, so that only the places a
// test sets up can hold a claude program.
class HealthOverHTTP : public ::testing::Test, protected testutil::ServedHelper {
 protected:
  HealthOverHTTP() : home((fs::path(dir.path()) / "home").string()), bin(dir.path() + "/bin") {
    fs::create_directories(home);
    fs::create_directories(bin);
  }

  void start(std::vector<std::string> args = {}) {
    ASSERT_TRUE(
        ServedHelper::start(args, {"PATH=" + bin, "HOME=" + home}, [this](claude::childJob& job) {
          std::erase_if(job.env, [](const std::string& e) { return e.rfind("APPDATA=", 0) == 0; });
          // Where a candidate built relative would be looked for.
          job.cwd = dir.path();
        }));
  }

  std::string get() const {
    return "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }

  std::optional<testutil::Response> report() { return testutil::request(port, get()); }

  std::string home, bin;
};

fake::Script says(std::string out, int exit = 0) {
  return {.exitCode = exit, .stdoutText = std::move(out)};
}

TEST_F(HealthOverHTTP, EveryRowOfTheReport) {
  enum class Place { none, option, path, home };
  struct Case {
    const char* name;
    Place place;
    fake::Script version, login;
    std::string want;  // "@" stands for the path the helper found
    int runs;
  };
  const fake::Script loggedIn = says(R"({"loggedIn":true,"authMethod":"claude.ai"})");
  const std::string full =
      R"({"auth_method":"claude.ai","helper":"1.0.0","installed":true,"logged_in":true,)"
      R"x("path":"@","version":"2.1.3 (Claude Code)"})x";
  const Case cases[] = {
      {"nothing found",
       Place::none,
       {},
       {},
       R"({"helper":"1.0.0","installed":false,"logged_in":false})",
       0},
      {"the claude option", Place::option, says(" 2.1.3 (Claude Code) \nnext\n"), loggedIn, full,
       2},
      {"found on PATH", Place::path, says("2.1.3 (Claude Code)"), loggedIn, full, 2},
      {"found under the home folder", Place::home, says("2.1.3 (Claude Code)\r\n"), loggedIn, full,
       2},
      {"version probe fails, login still asked", Place::option, says("2.1.3\n", 1), loggedIn,
       R"({"auth_method":"claude.ai","helper":"1.0.0","installed":true,"logged_in":true,"path":"@"})",
       2},
      {"loggedIn as text, authMethod a number", Place::option, says("v"),
       says(R"({"loggedIn":"true","authMethod":1})"),
       R"({"auth_method":"","helper":"1.0.0","installed":true,"logged_in":false,"path":"@","version":"v"})",
       2},
      {"login output not JSON", Place::option, says("v"), says("Logged in as me"),
       R"({"helper":"1.0.0","installed":true,"logged_in":false,"path":"@","version":"v"})", 2},
      {"login output null", Place::option, says("v"), says("\n null \n"),
       R"({"auth_method":"","helper":"1.0.0","installed":true,"logged_in":false,"path":"@","version":"v"})",
       2},
      {"login probe fails", Place::option, says("v"), says(R"({"loggedIn":true})", 1),
       R"({"helper":"1.0.0","installed":true,"logged_in":false,"path":"@","version":"v"})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fakeDir);
    fs::remove_all(bin);
    fs::remove_all(home);
    fs::create_directories(bin);
    c.version.writeTo(fakeDir, fake::versionMode);
    c.login.writeTo(fakeDir, fake::authMode);
    std::string path;
    std::vector<std::string> args;
    switch (c.place) {
      case Place::none:
        break;
      case Place::option:
        path = FAKE_CLAUDE;
        args = {"--claude", path};
        break;
      case Place::path:
        path = bin + "/claude";
        fs::create_symlink(FAKE_CLAUDE, path);
        break;
      case Place::home:
        path = home + "/.local/bin/claude";
        fs::create_directories(fs::path(path).parent_path());
        fs::create_symlink(FAKE_CLAUDE, path);
        break;
    }
    start(args);
    auto r = report();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    EXPECT_EQ(r->body, want + "\n");
    EXPECT_EQ(fake::Record::count(fakeDir), c.runs);
    if (c.runs == 2) {
      EXPECT_EQ(fake::Record::read(fakeDir, 0)->argv, (std::vector<std::string>{"--version"}));
      EXPECT_EQ(fake::Record::read(fakeDir, 1)->argv,
                (std::vector<std::string>{"auth", "status", "--json"}));
    }
    helper->stop();
  }
}

// The page goes away while the version probe hangs: the probe is killed, the login probe is
// not started on the ended context, and the cut report is kept for nobody: the next request
// runs the probes again and reports the truth.
TEST_F(HealthOverHTTP, PageThatLeavesKillsTheProbeAndItsCutReportIsNotCached) {
  fake::Script{.sleepBeforeMs = -1}.writeTo(fakeDir, fake::versionMode);
  says(R"({"loggedIn":true})").writeTo(fakeDir, fake::authMode);
  start({"--claude", FAKE_CLAUDE});
  {
    testutil::Conn c(port);
    ASSERT_TRUE(c.send(get()));
    ASSERT_TRUE(fake::Record::waitFor(fakeDir, 0, "argv"));
  }
  pid_t probe = static_cast<pid_t>(fake::Record::read(fakeDir, 0)->pid);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (::kill(probe, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(::kill(probe, 0), 0) << "the hanging probe is still running";
  says("2.0 (Claude Code)\n").writeTo(fakeDir, fake::versionMode);
  auto r = report();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"auth_method":"","helper":"1.0.0","installed":true,"logged_in":true,"path":")" +
                std::string(FAKE_CLAUDE) + R"x(","version":"2.0 (Claude Code)"}
)x");
  EXPECT_EQ(fake::Record::count(fakeDir), 3);
}

// The native installer's and npm's `claude` here are ordinary executables: one found on PATH
// or under the home folder runs for a completion with the usual arguments.
TEST_F(HealthOverHTTP, ProgramNamedClaudeRunsForACompletion) {
  const std::string body =
      R"({"system":"s","content":[{"type":"text","text":"hi"}],"schema":{},"model":"sonnet"})";
  for (std::string path : {bin + "/claude", home + "/.local/bin/claude"}) {
    SCOPED_TRACE(path);
    fs::remove_all(fakeDir);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(FAKE_CLAUDE, path);
    fake::Script{.stdoutText = R"({"type":"result","result":"ok"})"}.writeTo(fakeDir);
    start();
    auto r = testutil::request(
        port, "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"exit":0,"output":"{\"type\":\"result\",\"result\":\"ok\"}",)"
                       R"("result":{"result":"ok","type":"result"}})"
                       "\n");
    ASSERT_EQ(fake::Record::count(fakeDir), 1);
    auto rec = fake::Record::read(fakeDir);
    EXPECT_EQ(rec->argv, testutil::completionArgs("{}", "sonnet", "low", rec->argv.back()));
    helper->stop();
    fs::remove(path);
  }
}

using HealthOverHTTPSlow = HealthOverHTTP;

// Both probes share one 20 s deadline: a version probe that takes 12 s leaves the login probe
// 8 s, after which it is killed and the reply still comes.
TEST_F(HealthOverHTTPSlow, ProbesShareTwentySeconds) {
  fake::Script{.stdoutText = "1.2.3", .sleepBeforeMs = 12000}.writeTo(fakeDir, fake::versionMode);
  fake::Script{.stdoutText = R"({"loggedIn":true})", .sleepBeforeMs = -1}.writeTo(fakeDir,
                                                                                  fake::authMode);
  start({"--claude", FAKE_CLAUDE});
  auto begun = std::chrono::steady_clock::now();
  testutil::Conn c(port);
  ASSERT_TRUE(c.send(get()));
  auto r = c.readResponse(40s);
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(r);
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"helper":"1.0.0","installed":true,"logged_in":false,"path":")" +
                         std::string(FAKE_CLAUDE) + R"(","version":"1.2.3"})" + "\n");
  EXPECT_EQ(fake::Record::count(fakeDir), 2);
}

}  // namespace
