#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.h"
#include "helper/helper.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A Helper with a program file, probes answered from a table, and a clock the test moves.
struct Fixture {
  testutil::TempDir dir;
  std::unique_ptr<helper::Helper> h;
  std::map<std::string, claude::runResult> answers;  // first argument -> result
  std::vector<std::vector<std::string>> calls;
  std::vector<base::ContextPtr> contexts;
  helper::Clock::time_point clock = helper::Clock::now();

  Fixture() {
    std::string bin = dir.path() + "/claude.cmd";  // health reports any program it finds
    std::ofstream(bin) << "";
    h = helper::NewHelper({}, 47321, bin, 1);
    h->now = [this] { return clock; };
    h->runClaude = [this](const base::ContextPtr& ctx, const std::string&,
                          const std::vector<std::string>& args,
                          std::optional<std::string_view> input, const claude::LineSink&) {
      EXPECT_FALSE(input.has_value());
      calls.push_back(args);
      contexts.push_back(ctx);
      return answers[args[0]];
    };
  }

  std::string report() {
    return base::toJSON(*h->Health(base::Context::WithCancel(base::Context::Background())));
  }
};

claude::runResult ok(std::string out) { return testutil::ran(0, std::move(out)); }
claude::runResult failed() { return testutil::ran(1, "2.0.0\n", "", "exit status 1"); }

TEST(Health, Reports) {
  const std::string pathPrefix = R"({"helper":"1.0.0","installed":true,)";
  struct Case {
    std::string name;
    claude::runResult version, login;
    std::string want;  // after "helper" and "installed"; "path" is checked apart
  };
  const Case cases[] = {
      {"logged in", ok(" 2.1.3 (Claude Code)\r\nmore\n"),
       ok("\n{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"x\":1}\n"),
       R"x("auth_method":"claude.ai","logged_in":true,"version":"2.1.3 (Claude Code)"})x"},
      {"version probe fails, login still asked", failed(), ok(R"({"loggedIn":false})"),
       R"("auth_method":"","logged_in":false})"},
      {"loggedIn as text", ok("1"), ok(R"({"loggedIn":"true","authMethod":7})"),
       R"("auth_method":"","logged_in":false,"version":"1"})"},
      {"login output not JSON", ok(""), ok("Logged in"), R"("logged_in":false,"version":""})"},
      {"login output null", ok("v"), ok(" null "),
       R"("auth_method":"","logged_in":false,"version":"v"})"},
      {"login output an array", ok("v"), ok("[]"), R"("logged_in":false,"version":"v"})"},
      {"login probe fails", ok("v"), testutil::ran(1, R"({"loggedIn":true})", "", "exit status 1"),
       R"("logged_in":false,"version":"v"})"},
      // Claude Code 2.1.328 as recorded: its status is indented over several lines, and it
      // exits 1 when the user is logged out.
      {"recorded, logged out", ok("2.1.328 (Claude Code)\n"),
       testutil::ran(1, "{\n  \"loggedIn\": false,\n  \"authMethod\": \"none\"\n}\n", "",
                     "exit status 1"),
       R"x("logged_in":false,"version":"2.1.328 (Claude Code)"})x"},
      {"recorded, logged in", ok("2.1.328 (Claude Code)\n"),
       ok("{\n  \"loggedIn\": true,\n  \"authMethod\": \"claude.ai\"\n}\n"),
       R"x("auth_method":"claude.ai","logged_in":true,"version":"2.1.328 (Claude Code)"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.answers["--version"] = c.version;
    f.answers["auth"] = c.login;
    json::object got = json::parse(f.report()).as_object();
    EXPECT_EQ(got.at("path"), f.h->ClaudeBin.c_str());
    got.erase("path");
    EXPECT_EQ(base::toJSON(got), base::toJSON(json::parse(pathPrefix + c.want)));
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[0], (std::vector<std::string>{"--version"}));
    EXPECT_EQ(f.calls[1], (std::vector<std::string>{"auth", "status", "--json"}));
    // One probe context with a 20 s deadline serves both probes.
    EXPECT_EQ(f.contexts[0], f.contexts[1]);
    ASSERT_TRUE(f.contexts[0]->deadline());
    EXPECT_LE(*f.contexts[0]->deadline() - helper::Clock::now(), 20s);
    EXPECT_GT(*f.contexts[0]->deadline() - helper::Clock::now(), 15s);
    EXPECT_TRUE(f.contexts[0]->done());
  }
}

TEST(Health, NothingFoundIsCachedToo) {
  Fixture f;
  f.h->ClaudeBin = f.dir.path() + "/missing.exe";
  EXPECT_EQ(f.report(), R"({"helper":"1.0.0","installed":false,"logged_in":false})");
  EXPECT_TRUE(f.calls.empty());
  std::ofstream(f.h->ClaudeBin) << "";  // installed now, but the cache still answers
  f.clock += 29s;
  EXPECT_EQ(f.report(), R"({"helper":"1.0.0","installed":false,"logged_in":false})");
  f.clock += 2s;
  EXPECT_NE(f.report().find("\"installed\":true"), std::string::npos);
}

TEST(Health, CachedForThirtySeconds) {
  Fixture f;
  f.answers["--version"] = ok("1");
  auto first = f.h->Health(base::Context::Background());
  f.clock += 10s;
  EXPECT_EQ(f.h->Health(base::Context::Background()), first);  // the same report, not a copy
  EXPECT_EQ(f.calls.size(), 2u);
  f.clock += 21s;
  f.h->Health(base::Context::Background());
  EXPECT_EQ(f.calls.size(), 4u);
}

// A fresh report is answered from the header alone, without a thread of its own; a stale one,
// or one being made, is left to the serving step.
TEST(Health, FreshReportIsAnsweredAtOnce) {
  Fixture f;
  f.answers["--version"] = ok("1.2.3");
  base::HTTPRequest req;
  req.method = "GET";
  req.target = req.path = "/v1/health";
  req.host = "127.0.0.1:47321";
  auto header = [&] {
    base::HTTPReply reply;
    return std::pair{f.h->Header(reply, req), reply.body};
  };
  EXPECT_EQ(header().first, base::Step::serve);  // nothing cached yet
  std::string made = f.report() + "\n";
  f.clock += 29s;
  EXPECT_EQ(header(), std::pair(base::Step::answered, made));
  {
    std::lock_guard checking(f.h->mu);
    EXPECT_EQ(header().first, base::Step::serve);
  }
  f.clock += 2s;
  EXPECT_EQ(header().first, base::Step::serve);
}

// A slow check's report lives 30 s from when it was made, not from when the check began.
TEST(Health, CacheAgeCountsFromTheEndOfTheCheck) {
  Fixture f;
  int runs = 0;
  f.h->runClaude = [&](const base::ContextPtr&, const std::string&, const std::vector<std::string>&,
                       std::optional<std::string_view>, const claude::LineSink&) {
    ++runs;
    f.clock += 10s;
    return ok("1");
  };
  f.h->Health(base::Context::Background());
  f.clock += 25s;
  f.h->Health(base::Context::Background());
  EXPECT_EQ(runs, 2);
}

// A report cut short because its page went away is not the truth: it goes to nobody, and the
// next request runs the probes again.
TEST(Health, PageThatGoesAwayEndsTheProbesAndItsCutReportIsNotCached) {
  Fixture f;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  f.h->runClaude = [&](const base::ContextPtr& probe, const std::string&,
                       const std::vector<std::string>& args, std::optional<std::string_view>,
                       const claude::LineSink&) {
    f.calls.push_back(args);
    if (args[0] == "--version") return ok("3.0");
    ctx->cancel();
    EXPECT_TRUE(probe->done());  // a real run is killed here
    return testutil::ran(137, "", "", "signal: killed");
  };
  EXPECT_EQ(base::toJSON(*f.h->Health(ctx)), base::toJSON(json::object{{"helper", "1.0.0"},
                                                                       {"installed", true},
                                                                       {"logged_in", false},
                                                                       {"path", f.h->ClaudeBin},
                                                                       {"version", "3.0"}}));
  EXPECT_EQ(f.calls.size(), 2u);

  f.h->runClaude = [&](const base::ContextPtr&, const std::string&,
                       const std::vector<std::string>& args, std::optional<std::string_view>,
                       const claude::LineSink&) {
    f.calls.push_back(args);
    return ok(args[0] == "--version" ? "3.0" : R"({"loggedIn":true,"authMethod":"x"})");
  };
  EXPECT_EQ(f.report(), base::toJSON(json::object{{"auth_method", "x"},
                                                  {"helper", "1.0.0"},
                                                  {"installed", true},
                                                  {"logged_in", true},
                                                  {"path", f.h->ClaudeBin},
                                                  {"version", "3.0"}}));
  EXPECT_EQ(f.calls.size(), 4u);
}

// The version is the first line of the probe's output, however much follows it.
TEST(Health, VersionIsTheFirstLineOfALongOutput) {
  Fixture f;
  f.answers["--version"] = ok("2.1.3 (Claude Code)\n" + std::string(1 << 20, 'x') + "\nlast\n");
  EXPECT_EQ(json::parse(f.report()).at("version"), "2.1.3 (Claude Code)");
}

// The first check's probe waits at a gate while three more reports are asked for: they wait for
// that check and get its report.
TEST(Health, ChecksAreSerialised) {
  Fixture f;
  testutil::Gate gate;
  std::atomic<int> inside = 0, most = 0;
  f.h->runClaude = [&](const base::ContextPtr&, const std::string&, const std::vector<std::string>&,
                       std::optional<std::string_view>, const claude::LineSink&) {
    most = std::max(most.load(), ++inside);
    gate.pass();
    --inside;
    return ok("1");
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] { f.report(); });
  EXPECT_TRUE(gate.arrived(1));
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { f.report(); });
  // A second long enough for another probe to start beside the first, if one wrongly could.
  EXPECT_FALSE(gate.arrived(2, 1s));
  gate.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(gate.arrivals(), 2);  // one check's two probes
}

}  // namespace
