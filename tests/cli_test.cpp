// The helper program's command line and start-up, run as a real process.
#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "helper/defaults.h"
#include "programs.h"
#include "testutil.h"

namespace {

// The build's own defaults (HELPER_ORIGINS, HELPER_PORT), as the usage and the log show them.
const std::string defaultOrigins = base::join(helper::defaultOrigins(), ", ");

using testutil::programJob;
using testutil::runProgram;

// Runs the helper to its end and returns its exit code and both outputs, so it suits only command
// lines that make the program finish by itself.
claude::runResult helperRun(std::vector<std::string> args) {
  return runProgram(programJob(HELPER_BIN, std::move(args)));
}

using testutil::lines;

// "2006/01/02 15:04:05 " then the text.
void expectLogLine(const std::string& line, const std::string& text) {
  // Only the shape of the stamp is checked, since the time itself differs from run to run.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  // The stamp takes 20 characters: 10 for the date, 8 for the time and a space after each. A line
  // no longer than that counts as having no text, which also keeps substr from throwing on a short
  // one.
  EXPECT_EQ(line.size() > 20 ? line.substr(20) : "", text);
}

// The version is printed before any log line and before the port is used, so standard error stays
// empty and port 0 or 1 does no harm. In the last case -3 is taken as the value of --parallel, not
// as a flag of its own.
TEST(Program, VersionPrintsOnlyTheIdentifier) {
  for (auto args : std::vector<std::vector<std::string>>{{"--version"},
                                                         {"-version"},
                                                         {"-version=true", "--port", "1"},
                                                         {"--port=0", "--origin", "x", "--version"},
                                                         {"-version=1"},
                                                         {"--parallel", "-3", "-version"}}) {
    claude::runResult r = helperRun(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out, "lumetra-claude-helper 1.0.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// The usage goes to standard error both when asked for (exit 0) and after a bad line (exit 2), so
// standard output is empty in every case. The text is compared whole: a changed flag, default or
// tab in the usage has to be changed here too.
TEST(Program, HelpAndMalformedLines) {
  const std::string usage =
      "Usage of lumetra-claude-helper:\n"
      "  -claude string\n"
      "    \tpath of the claude program (default: found on PATH or in the usual places)\n"
      "  -origin value\n"
      "    \ta web page origin allowed to use the helper (default " +
      defaultOrigins +
      ")\n"
      "  -parallel int\n"
      "    \tClaude requests at the same time (default 2)\n"
      "  -port int\n"
      "    \tport on 127.0.0.1 (default " +
      std::to_string(helper::defaultPort()) +
      ")\n"
      "  -version\n"
      "    \tprint the version\n";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string error;  // the line before the usage on standard error, "" for none
  };
  // The order of arguments matters. Reading stops at -h, so the unknown flag after it goes
  // unreported, while --version does not stop it: a bad flag or a stray word later in the line
  // still gives exit 2. Flags are named with one dash in the messages, however they were typed.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--port=1", "-h", "--nope"}, 0, ""},
      {{"--nope"}, 2, "flag provided but not defined: -nope"},
      {{"--port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port="}, 2, "invalid value \"\" for flag -port: parse error"},
      {{"--parallel=1.5"}, 2, "invalid value \"1.5\" for flag -parallel: parse error"},
      {{"--port"}, 2, "flag needs an argument: -port"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
      {{"--version", "--nope"}, 2, "flag provided but not defined: -nope"},
      {{"--port", "47501", "help", "--port", "47502"}, 2, "unexpected argument: help"},
      {{"--version", "--", "x"}, 2, "unexpected argument: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    claude::runResult r = helperRun(c.args);
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error.empty() ? usage : c.error + "\n" + usage);
  }
}

// The first copy must be listening before the others start, or one of them could take the port and
// run on without end. Each later copy finds the port taken by a helper of the same user and exits
// with 0.
TEST(Program, SecondCopyOnATakenPortEndsQuietly) {
  unsigned short taken = testutil::freePort();
  std::string port = std::to_string(taken);
  testutil::Background first(programJob(HELPER_BIN, {"-port", port}));
  ASSERT_TRUE(testutil::waitForPort(taken));
  struct Case {
    std::vector<std::string> args;
    std::string origins;  // as the start-up line shows them
  };
  // Origins add up in the order given and are logged as typed, trailing slash included. An empty
  // --origin= still counts as one value, so the defaults do not step in and nothing follows "for".
  const Case cases[] = {
      {{"--port", port, "--origin", "https://a.test/", "-origin=https://b.test"},
       "https://a.test/, https://b.test"},
      {{"-version=false", "-port=" + port, "--origin="}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    claude::runResult r = helperRun(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    auto l = lines(r.err);
    // The listening line is logged before the port is tried, so it appears even in a copy that
    // never gets to listen.
    ASSERT_EQ(l.size(), 2u) << r.err;
    expectLogLine(l[0], "lumetra Claude helper 1.0.0 listening on http://127.0.0.1:" + port +
                            " for " + c.origins);
    expectLogLine(
        l[1], "another copy of the helper already runs on port " + port + " \u2013 nothing to do");
  }
  // A wait of zero only looks: the first copy must have outlived the others' attempts.
  EXPECT_FALSE(first.exited(std::chrono::milliseconds(0)));
}

// The range is checked before the port is narrowed to 16 bits, where 70000 would turn into 4464
// and the helper would listen on a port nobody asked for.
TEST(Program, PortOutOfRangeIsAListeningError) {
  claude::runResult r = helperRun({"--port", "70000"});
  EXPECT_EQ(r.exitCode, 1);
  auto l = lines(r.err);
  ASSERT_EQ(l.size(), 2u) << r.err;
  expectLogLine(l[0], "lumetra Claude helper 1.0.0 listening on http://127.0.0.1:70000 for " +
                          defaultOrigins);
  EXPECT_NE(l[1].find("invalid port"), std::string::npos);
}

// It answers, and is still running when the test ends it: a program that ended by itself
// would have an exit status.
TEST(Program, ServesUntilEndedFromOutside) {
  unsigned short port = testutil::freePort();
  testutil::Background helper(programJob(HELPER_BIN, {"-port", std::to_string(port)}));
  ASSERT_TRUE(testutil::waitForPort(port));
  auto root = testutil::request(
      port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  // Standard error is read from the result of stop(), so the lines below cover the whole run, the
  // request included.
  claude::runResult r = helper.stop();
  EXPECT_EQ(r.status.message, "context canceled");
  auto l = lines(r.err);
  // Where the system names no owner of a connection (Wine 8), a second line says so, once.
  ASSERT_TRUE(l.size() == 1u || l.size() == 2u) << r.err;
  expectLogLine(l[0], "lumetra Claude helper 1.0.0 listening on http://127.0.0.1:" +
                          std::to_string(port) + " for " + defaultOrigins);
  if (l.size() == 2u) {
    expectLogLine(l[1],
                  "this system names no owner of a connection: programs of every user of this "
                  "computer may use the helper");
  }
}

}  // namespace
