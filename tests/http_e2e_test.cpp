// The helper program from end to end: started as a child with the fake claude, driven over
// loopback HTTP as a page and as a local program would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json.h"
#include "base/os.h"
#include "claude/find.h"
#include "fake_claude.h"
#include "programs.h"
#include "testsys.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The tests here start the helper as a child process with the fake program behind it, send it HTTP
// over loopback, and judge it by its replies, by the runs the fake records in `fakeDir`, and by
// the prompt files in `workdir`. The fixture starts a fresh helper before each test. A test writes
// a fake::Script for what the fake shall print or how long it shall take, sends requests, then
// reads the records. Scripts have to be in place before the request that runs the fake. Tests that
// change the program stop the helper, clear `fakeDir` and start it again, so their run counts
// begin at zero.
const std::string page = "https://app.test";

// The helper serving on a free port, with its own temporary folder (so its work folder is
// the test's) and the fake as its claude program.
class Served : public ::testing::Test, protected testutil::ServedHelper {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so tests can take a serving
  // helper for granted at their start.
  void SetUp() override { start({"--claude", FAKE_CLAUDE}); }

  // Hides the base class's `start`, hence the qualified call inside. Every helper gets one allowed
  // origin and a single run slot, which the tests about waiting and freed slots depend on. The two
  // environment values are credentials the helper must not pass on; one name is in mixed case so
  // that an exact-case filter would not be enough. The ASSERT ends only this method, so a test
  // that calls it again carries on after a failed start.
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--origin", page, "--parallel", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(ServedHelper::start(
        args, {"ANTHROPIC_API_KEY=sk-secret", "Anthropic_Auth_Token=secret-token"}));
  }

  // Builds the whole request as text. An empty `host` means the address the helper serves on; a
  // `host` given by the caller is sent as it stands and must bring its own port. A POST gets
  // Content-Length even when its body is empty, while a GET without a body ends right after its
  // headers.
  std::string raw(const std::string& method, const std::string& path,
                  std::vector<std::string> headers = {}, const std::string& body = "",
                  const std::string& host = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " +
                    (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    if (!body.empty() || method == "POST") {
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
    }
    return r + "\r\n" + body;
  }

  std::optional<testutil::Response> send(const std::string& request) {
    return testutil::request(port, request);
  }

  // The check for existence comes first because iterating a missing folder throws. A missing work
  // folder counts as no prompt left, and files in it that do not begin with "prompt-" are ignored.
  bool promptFilesLeft() const {
    if (!fs::exists(workdir)) return false;
    for (const auto& e : fs::directory_iterator(workdir)) {
      if (e.path().filename().string().rfind("prompt-", 0) == 0) return true;
    }
    return false;
  }
};

// Two details are there to be changed on the way: the spaces inside the schema, which must be gone
// in the program's argument, and the angle brackets, which must arrive escaped on its standard
// input. Tests that compare argv repeat "sonnet" and "high" from here.
const std::string body =
    R"({"system":"You are terse.","content":[{"type":"text","text":"hello <world>"}],)"
    R"("schema":{ "type": "object" },"model":"sonnet","effort":"high"})";

TEST_F(Served, CompletionFromThePageRunsTheProgramAsAgreed) {
  fake::Script{.stdoutText =
                   "{\"type\":\"assistant\"}\n{\"type\":\"result\",\"result\":\"ok\","
                   "\"cost\":0.5,\"n\":3}\n",
               .stderrText = "note\n"}
      .writeTo(fakeDir, fake::runMode);
  auto r = send(raw("POST", "/v1/complete", {"Origin: " + page, "X-Lumetra-Helper: 1"}, body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), page);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  // `output` holds standard error before standard output, both unaltered. `result` is the line of
  // type "result" parsed and written anew, so its members come in alphabetical order: the fake
  // printed type, result, cost, n and the reply has cost, n, result, type.
  EXPECT_EQ(r->body,
            "{\"exit\":0,\"output\":\"note\\n{\\\"type\\\":\\\"assistant\\\"}\\n{\\\"type\\\":"
            "\\\"result\\\",\\\"result\\\":\\\"ok\\\",\\\"cost\\\":0.5,\\\"n\\\":3}\\n\","
            "\"result\":{\"cost\":0.5,\"n\":3,\"result\":\"ok\",\"type\":\"result\"}}\n");

  auto rec = fake::Record::read(fakeDir);
  ASSERT_TRUE(rec);
  // This has to stop the test when it fails, because index 20 is read next. That last argument is
  // the prompt file's path, which the test cannot predict: it is fed back into the expected list
  // and then checked by its folder alone.
  ASSERT_EQ(rec->argv.size(), 21u);
  const std::vector<std::string> want =
      testutil::completionArgs(R"({"type":"object"})", "sonnet", "high", rec->argv[20]);
  EXPECT_EQ(rec->argv, want);
  EXPECT_EQ(fs::path(rec->argv[20]).parent_path(), fs::path(workdir));
  // The fake notes this while it runs. Together with the last check of the test it bounds the
  // file's life: there during the run, gone once the reply has been read.
  EXPECT_TRUE(rec->promptExisted);
  EXPECT_EQ(rec->prompt, "You are terse.");
  EXPECT_EQ(fs::path(rec->cwd), fs::path(workdir));
  EXPECT_EQ(rec->stdinData,
            R"({"message":{"content":[{"type":"text","text":"hello \u003cworld\u003e"}],)"
            R"("role":"user"},"type":"user"})"
            "\n");
  // Guards the two indexes below, which expect the forced variables at the very front of the
  // recorded environment.
  ASSERT_GE(rec->env.size(), 2u);
  EXPECT_EQ(rec->env[0], "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
  EXPECT_EQ(rec->env[1], "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1");
  // Looks for the secret values rather than the variable names, so a credential that reached the
  // program under some other name would fail too.
  for (const auto& e : rec->env) {
    EXPECT_EQ(e.find("sk-secret"), std::string::npos) << e;
    EXPECT_EQ(e.find("secret-token"), std::string::npos) << e;
  }
  EXPECT_FALSE(promptFilesLeft());
}

TEST_F(Served, HealthReportsTheFake) {
  fake::Script{.stdoutText = "9.9.9 (Claude Code)\n"}.writeTo(fakeDir, fake::versionMode);
  fake::Script{.stdoutText = R"({"loggedIn":true,"authMethod":"oauth"})"}.writeTo(fakeDir,
                                                                                  fake::authMode);
  auto r = send(raw("GET", "/v1/health", {"Origin: " + page}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json::object report = json::parse(r->body).as_object();
  // The path depends on where the fake was built, so it is compared by itself and removed before
  // the exact comparison of the rest.
  EXPECT_EQ(report.at("path"), FAKE_CLAUDE);
  report.erase("path");
  // The second raw string needs its own delimiter: the text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(base::toJSON(report),
            R"({"auth_method":"oauth","helper":"1.0.0","installed":true,"logged_in":true,)"
            R"x("version":"9.9.9 (Claude Code)"})x");
  // One run for the version and one for the login. The second request must not add to them, and a
  // count of 4 would mean that health probes afresh each time.
  EXPECT_EQ(fake::Record::count(fakeDir), 2);
  send(raw("GET", "/v1/health"));
  EXPECT_EQ(fake::Record::count(fakeDir), 2);  // cached
}

TEST_F(Served, RefusedRequestsStartNothing) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name, request;
    int status;
    std::string error;
  };
  // Each case breaks one rule and keeps those checked before it: the foreign origin does send the
  // helper's header, so only its origin can be the reason. "not valid" has neither Origin nor that
  // header and still gets as far as the body check, since a local program without an Origin is not
  // asked for the header.
  const Case cases[] = {
      {"rebinding page", raw("POST", "/v1/complete", {}, body, "evil.test:" + std::to_string(port)),
       403, "host"},
      {"foreign origin",
       raw("POST", "/v1/complete", {"Origin: https://evil.test", "X-Lumetra-Helper: 1"}, body), 403,
       "origin"},
      {"page without the header", raw("POST", "/v1/complete", {"Origin: " + page}, body), 403,
       "header"},
      {"not valid", raw("POST", "/v1/complete", {}, R"({"system":"x"})"), 400, "bad_request"},
      {"unknown address", raw("GET", "/v2/complete"), 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(json::parse(r->body).at("error"), c.error.c_str());
    // A page may read a refusal only after its origin has passed. "header" comes after that check,
    // so the CORS header is expected there; "bad_request" follows the same rule, but its request
    // has no Origin and expects none. The host, origin and unknown-address cases expect none
    // either.
    EXPECT_EQ(r->header("Access-Control-Allow-Origin").has_value(),
              c.error == "header" || c.error == "bad_request"
                  ? c.request.find("Origin") != std::string::npos
                  : false);
  }
  EXPECT_EQ(fake::Record::count(fakeDir), 0);
}

// The access checks and routes as a client on the wire sees them: raw Host and Origin values,
// targets as sent, and the exact reply bodies and CORS headers.
TEST_F(Served, AccessChecksAndRoutesOverHTTP) {
  const std::string p = std::to_string(port);
  const std::string local = "127.0.0.1:" + p;
  const std::string hostBody =
      "{\"error\":\"host\",\"message\":\"Use http://127.0.0.1:" + p + ".\"}\n";
  // The origin is spelled out here and must be changed together with `page`.
  const std::string originBody =
      "{\"error\":\"origin\",\"message\":\"This helper answers only https://app.test.\"}\n";
  const std::string rootBody = "{\"helper\":\"1.0.0\",\"name\":\"lumetra Claude helper\"}\n";
  const std::string notFound = "{\"error\":\"not_found\",\"message\":\"Unknown address.\"}\n";
  const std::string headerBody =
      "{\"error\":\"header\",\"message\":\"Missing X-Lumetra-Helper.\"}\n";
  const std::string healthMark = "\"helper\":\"1.0.0\"";  // the report's one fixed member
  // A request line, an optional Host and the given header lines; POST with an empty body.
  auto req = [](const std::string& line, std::optional<std::string> host,
                std::vector<std::string> headers = {}) {
    std::string r = line + " HTTP/1.1\r\n";
    if (host) r += "Host: " + *host + "\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    if (line.starts_with("POST")) r += "Content-Length: 0\r\n";
    return r + "\r\n";
  };
  const std::string allowed = "Origin: " + page;
  struct Case {
    std::string name, request;
    int status;
    std::string body;                        // exact; for health a part of it
    std::optional<std::string> allowOrigin;  // Access-Control-Allow-Origin, none when absent
    bool privateNetwork = false;             // Access-Control-Allow-Private-Network: true
  };
  const Case cases[] = {
      {"upper-case host", req("GET /", "LOCALHOST:" + p, {allowed}), 403, hostBody, {}},
      {"no port", req("GET /", "127.0.0.1", {allowed}), 403, hostBody, {}},
      {"other port", req("GET /", "127.0.0.1:80", {allowed}), 403, hostBody, {}},
      {"leading zero", req("GET /", "127.0.0.1:0" + p, {allowed}), 403, hostBody, {}},
      {"foreign name", req("GET /", "evil.test:" + p, {allowed}), 403, hostBody, {}},
      // HTTP/1.1 requires a Host (the listener refuses one without); HTTP/1.0 may leave it out.
      {"no host", "GET / HTTP/1.0\r\n" + allowed + "\r\n\r\n", 403, hostBody, {}},
      {"preflight, foreign name",
       req("OPTIONS /v1/complete", "evil.test:" + p, {allowed}),
       403,
       hostBody,
       {}},
      {"localhost", req("GET /", "localhost:" + p), 200, rootBody, {}},
      {"IPv6 loopback", req("GET /", "[::1]:" + p), 200, rootBody, {}},
      {"foreign origin", req("GET /", local, {"Origin: https://evil.test"}), 403, originBody, {}},
      {"origin in another case",
       req("GET /", local, {"Origin: https://APP.test"}),
       403,
       originBody,
       {}},
      {"preflight, foreign origin",
       req("OPTIONS /v1/complete", local, {"Origin: https://evil.test"}),
       403,
       originBody,
       {}},
      {"empty first origin",
       req("GET /", local, {"Origin: ", "Origin: https://evil.test"}),
       200,
       rootBody,
       {}},
      {"origin with a slash, any method", req("DELETE /", local, {allowed + "/"}), 200, rootBody,
       page + "/"},
      {"root with a query", req("GET /?x=1", local), 200, rootBody, {}},
      {"preflight", req("OPTIONS /v1/complete", local, {allowed}), 204, "", page},
      {"preflight, private network",
       req("OPTIONS /v1/complete", local,
           {allowed, "Access-Control-Request-Private-Network: true"}),
       204, "", page, true},
      {"preflight, private network not exactly true",
       req("OPTIONS /v1/complete", local,
           {allowed, "Access-Control-Request-Private-Network: TRUE"}),
       204, "", page},
      {"preflight, unrouted, no origin", req("OPTIONS /nothing", local), 204, "", {}},
      {"health, escaped and with a query", req("GET /v1/%68ealth?x=1", local, {allowed}), 200,
       healthMark, page},
      {"health by POST", req("POST /v1/health", local), 404, notFound, {}},
      {"complete by GET", req("GET /v1/complete", local, {allowed}), 404, notFound, page},
      {"method in lower case", req("get /v1/health", local), 404, notFound, {}},
      {"trailing slash", req("GET /v1/health/", local), 404, notFound, {}},
      {"unknown", req("GET /v1", local), 404, notFound, {}},
      {"page without the header", req("POST /v1/complete", local, {allowed}), 403, headerBody,
       page},
      {"page with an empty header", req("POST /v1/complete", local, {allowed, "X-Lumetra-Helper:"}),
       403, headerBody, page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), c.allowOrigin);
    // The reply depends on the origin only when it names one, so Vary is expected exactly where
    // Access-Control-Allow-Origin is.
    EXPECT_EQ(r->header("Vary"),
              c.allowOrigin ? std::optional<std::string>("Origin") : std::nullopt);
    EXPECT_FALSE(r->header("Access-Control-Allow-Credentials"));
    EXPECT_EQ(r->header("Access-Control-Allow-Private-Network").has_value(), c.privateNetwork);
    // A preflight reply has no body and no content type, so the JSON checks further down are
    // skipped for it.
    if (c.status == 204) {
      EXPECT_EQ(r->body, "");
      EXPECT_FALSE(r->header("Content-Type"));
      EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "Content-Type, X-Lumetra-Helper");
      EXPECT_EQ(r->header("Access-Control-Max-Age"), "600");
      continue;
    }
    EXPECT_FALSE(r->header("Access-Control-Allow-Methods"));
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    // Health also reports the path and state of the program, which differ between machines, so
    // only its fixed member is looked for.
    if (c.body == healthMark) {
      EXPECT_NE(r->body.find(healthMark), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
  EXPECT_EQ(fake::Record::count(fakeDir), 2);  // the two health probes, nothing else
}

// A refused request is answered from its header alone: its body is never waited for, and no
// go-ahead invites it. An allowed one gets the go-ahead.
TEST_F(Served, RefusalsComeBeforeTheBody) {
  const std::string p = std::to_string(port);
  // Announces 30,000,000 bytes that are never sent. A helper that waited for the body before
  // refusing would leave the read below without a reply.
  const std::string big = "Content-Length: 30000000\r\nExpect: 100-continue\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"POST /v1/complete HTTP/1.1\r\nHost: evil.test:" + p + "\r\n" + big, "host"},
      {"POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: https://evil.test\r\n" +
           big,
       "origin"},
      {"POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: " + page + "\r\n" + big,
       "header"},
      {"POST /v1/other HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + big, "not_found"},
  };
  for (const auto& [request, error] : cases) {
    SCOPED_TRACE(error);
    testutil::Conn c(port);
    ASSERT_TRUE(c.send(request));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    // The first reply on the connection is the one read, so an interim 100 sent ahead of the
    // refusal would fail here.
    EXPECT_GE(r->status, 400);
    EXPECT_EQ(json::parse(r->body).at("error"), error.c_str());
    // The announced body was not read, so the connection cannot carry another request: bytes of
    // that body would be taken for its start.
    EXPECT_EQ(r->header("Connection"), "close");
  }
  testutil::Conn c(port);
  ASSERT_TRUE(c.send("POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + big));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 100);
  // The go-ahead by itself starts nothing, as the body has yet to come.
  EXPECT_EQ(fake::Record::count(fakeDir), 0);
}

TEST_F(Served, PageThatGoesAwayKillsTheRunAndLeavesNoPrompt) {
  fake::Script{.sleepBeforeMs = -1}.writeTo(fakeDir, fake::runMode);
  {
    // Declared in an inner block so that its end closes the connection in the middle of the run,
    // which is how the helper learns that the page has gone.
    testutil::Conn c(port);
    ASSERT_TRUE(c.send(raw("POST", "/v1/complete", {}, body)));
    // Without this wait the connection could close before the program had started, and the test
    // would pass with no run to kill.
    ASSERT_TRUE(fake::Record::waitFor(fakeDir, 0, "argv"));
    EXPECT_TRUE(promptFilesLeft());
  }
  // The helper notices the closed connection in its own time, so the file is polled for up to 10
  // s. The check after the loop decides, whichever condition ended it.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (promptFilesLeft() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(promptFilesLeft());
  // The slot is free again: the next completion runs at once.
  fake::Script{.stdoutText = "{\"type\":\"result\"}\n"}.writeTo(fakeDir, fake::runMode);
  auto r = send(raw("POST", "/v1/complete", {}, body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"exit\":0,\"output\":\"{\\\"type\\\":\\\"result\\\"}\\n\",\"result\":{\"type\":"
            "\"result\"}}\n");
}

// With one run slot, a second completion waits for the first to end, then runs.
TEST_F(Served, SecondCompletionWaitsForTheSlot) {
  fake::Script{.stdoutText = "{\"type\":\"result\"}\n", .gate = true}.writeTo(fakeDir);
  testutil::Conn first(port), second(port);
  ASSERT_TRUE(first.send(raw("POST", "/v1/complete", {}, body)));
  // The first request must hold the slot before the second is sent; otherwise either of them could
  // be the one that runs first.
  ASSERT_TRUE(fake::Record::waitFor(fakeDir, 0, "argv"));
  ASSERT_TRUE(second.send(raw("POST", "/v1/complete", {}, body)));
  // The first run holds the slot until the gate opens: the second cannot start before that,
  // however slow the machine, and a second is time enough for it to start if it wrongly could.
  EXPECT_FALSE(fake::Record::waitFor(fakeDir, 1, "argv", 1s));
  // Opened once for both runs: the second one finds the gate already open and ends without another
  // call.
  fake::openGate(fakeDir);
  auto a = first.readResponse();
  auto b = second.readResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(json::parse(a->body).at("exit"), 0);
  EXPECT_EQ(json::parse(b->body).at("exit"), 0);
  ASSERT_EQ(fake::Record::count(fakeDir), 2);
  // Run 1 is the request that waited. Its prompt file has to be there when its turn comes, even
  // though the first run has cleaned up its own by then.
  EXPECT_TRUE(fake::Record::read(fakeDir, 1)->promptExisted);
  EXPECT_FALSE(promptFilesLeft());
}

// On Windows only an ".exe" is run, whatever the letter case, and the npm wrapper still counts
// as installed for health; elsewhere any program runs, whatever its name. One that cannot be
// started is a failed outcome that leaves no prompt file.
TEST_F(Served, ProgramsByExtension) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string replyStart;
    int runs;
  };
  const bool windows = testsys::isWindows();
  // The fake has no script in this test, so a run that works prints nothing and gives an empty
  // output with a null result. The last case has the right extension but plain text inside: the
  // helper tries to start it, and the system refuses.
  const Case cases[] = {
      {"claude.cmd",
       [windows](const std::string& p) {
         if (windows) {
           std::ofstream(p) << "@echo off\r\n";
         } else {
           fs::copy_file(FAKE_CLAUDE, p);
         }
       },
       windows ? R"({"error":"not_installed","message":"Claude Code was installed with npm. )"
                 R"(Install it with its native installer instead (see )"
                 R"(https://docs.anthropic.com/en/docs/claude-code/setup)."})"
               : R"({"exit":0,"output":"","result":null})",
       windows ? 0 : 1},
      {"claude.EXE", [](const std::string& p) { fs::copy_file(FAKE_CLAUDE, p); },
       R"({"exit":0,"output":"","result":null})", 1},
      {"claude.exe", [](const std::string& p) { std::ofstream(p) << "not a program"; },
       R"({"error":"failed","message":"Could not start Claude Code: )", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already started a helper with the plain fake, and later rounds find the one from
    // the round before. It is stopped before its record folder is removed, and the removal lets
    // each case count its runs from zero.
    helper->stop();
    fs::remove_all(fakeDir);
    // The pointer difference is the case's index, which works only because `c` is a reference into
    // the array. Each case needs its own folder, since "claude.EXE" and "claude.exe" are the same
    // file where names have no case.
    fs::path folder = fs::path(dir.path()) / ("program-" + std::to_string(&c - cases));
    fs::create_directories(folder);
    std::string program = (folder / c.name).string();
    c.make(program);
    start({"--claude", program});
    auto r = send(raw("POST", "/v1/complete", {}, body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Only the start is compared, because a failed start ends with the system's own wording.
    EXPECT_EQ(r->body.substr(0, c.replyStart.size()), c.replyStart) << r->body;
    EXPECT_EQ(fake::Record::count(fakeDir), c.runs);
    EXPECT_FALSE(promptFilesLeft());
    // Asked after the runs are counted, because health starts the program for its probes.
    // `installed` says only that a program was found, so it is true even for the text file that
    // cannot start.
    auto h = send(raw("GET", "/v1/health"));
    ASSERT_TRUE(h);
    EXPECT_EQ(json::parse(h->body).at("installed"), true);
  }
}

// npm's package whose install script did not run: its bin/claude.exe is a text placeholder,
// found as npm links it (POSIX: bin/claude, a link to it; Windows: the claude.cmd wrapper). The
// platform package's native program, nested in the package or beside it, is what health names
// and probes and what a completion runs; without one, completions say what to do.
TEST_F(Served, NpmPlaceholderRunsThePlatformPackagesProgram) {
  enum class At { nested, beside, none };
  const bool windows = testsys::isWindows();
  // The paths built from `root` are compared as text with the one health reports. On POSIX that
  // one is resolved through links, so a temporary folder that lies behind a link would never match
  // unless it is resolved here too.
  const std::string root = windows ? dir.path() : fs::canonical(dir.path()).string();
  for (At at : {At::nested, At::beside, At::none}) {
    SCOPED_TRACE(static_cast<int>(at));
    helper->stop();
    fs::remove_all(fakeDir);
    std::string prefix = base::joinPath({root, "npm-" + std::to_string(static_cast<int>(at))});
    std::string scope = windows ? base::joinPath({prefix, "node_modules", "@anthropic-ai"})
                                : base::joinPath({prefix, "lib", "node_modules", "@anthropic-ai"});
    std::string placeholder = base::joinPath({scope, "claude-code", "bin", "claude.exe"});
    fs::create_directories(fs::path(placeholder).parent_path());
    std::ofstream(placeholder, std::ios::binary)
        << "echo \"Error: claude native binary not installed.\" >&2\nexit 126\n";
    // With the execute permission the placeholder passes for a program by name and mode, and only
    // its content gives it away.
    fs::permissions(placeholder, fs::perms::owner_all, fs::perm_options::add);
    std::string found;
    if (windows) {
      found = base::joinPath({prefix, "claude.cmd"});
      std::ofstream(found, std::ios::binary) << "@echo off\r\n";
    } else {
      found = base::joinPath({prefix, "bin", "claude"});
      fs::create_directories(fs::path(found).parent_path());
      // A relative link target counts from the link's own folder: from prefix/bin, "../lib" leads
      // to prefix/lib, where the placeholder was written.
      fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", found);
    }
    std::string name(claude::platformPackages()[0]);
    // Nested means inside claude-code's own node_modules; beside means next to claude-code in the
    // same scope folder. For `none` the path is worked out as well, but nothing is put there and
    // the checks do not use it.
    std::string program = at == At::nested
                              ? base::joinPath({scope, "claude-code", "node_modules",
                                                "@anthropic-ai", name, claude::platformProgramName})
                              : base::joinPath({scope, name, claude::platformProgramName});
    if (at != At::none) {
      fs::create_directories(fs::path(program).parent_path());
      fs::copy_file(FAKE_CLAUDE, program);
    }
    fake::Script{.stdoutText = "2.1.353 (Claude Code)\n"}.writeTo(fakeDir, fake::versionMode);
    // A logged-out program answers with exit code 1 and still prints its JSON. Health has to read
    // that output despite the code, and the report expected below leaves out `auth_method` for
    // "none".
    fake::Script{.exitCode = 1, .stdoutText = R"({"loggedIn":false,"authMethod":"none"})"}.writeTo(
        fakeDir, fake::authMode);
    fake::Script{.stdoutText = "{\"type\":\"result\",\"result\":\"ok\"}\n"}.writeTo(fakeDir);
    start({"--claude", found});

    // Health comes before the completion so that its two probes are runs 0 and 1 and the
    // completion is run 2, the index read at the end.
    auto h = send(raw("GET", "/v1/health"));
    ASSERT_TRUE(h);
    auto r = send(raw("POST", "/v1/complete", {}, body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    if (at == At::none) {
      // Installed as found (on Windows the wrapper's package program), never run.
      EXPECT_EQ(h->body, base::toJSON(json::object{{"helper", "1.0.0"},
                                                   {"installed", true},
                                                   {"logged_in", false},
                                                   {"path", windows ? placeholder : found}}) +
                             "\n");
      EXPECT_EQ(
          r->body,
          R"({"error":"not_installed","message":"Claude Code was installed with npm, but its )"
          R"(install script did not run, so its native program is missing. Run the script with )"
          R"(node (node install.cjs in the folder of the @anthropic-ai/claude-code package), or )"
          R"(install Claude Code again with npm install -g @anthropic-ai/claude-code )"
          R"(--allow-scripts=@anthropic-ai/claude-code."})"
          "\n");
      // Counts over both requests: neither health nor the completion may run anything when only
      // the placeholder is there.
      EXPECT_EQ(fake::Record::count(fakeDir), 0);
      continue;
    }
    EXPECT_EQ(h->body, base::toJSON(json::object{{"helper", "1.0.0"},
                                                 {"installed", true},
                                                 {"logged_in", false},
                                                 {"path", program},
                                                 {"version", "2.1.353 (Claude Code)"}}) +
                           "\n");
    json::object reply = json::parse(r->body).as_object();
    EXPECT_EQ(reply.at("exit"), 0);
    EXPECT_EQ(reply.at("result"), (json::object{{"result", "ok"}, {"type", "result"}}));
    ASSERT_EQ(fake::Record::count(fakeDir), 3);
    auto run = fake::Record::read(fakeDir, 2);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->argv,
              testutil::completionArgs(R"({"type":"object"})", "sonnet", "high", run->argv.back()));
  }
}

using ServedSlow = Served;

// The alias gives this test a suite name of its own on the same fixture, so the half-minute wait
// can be left out with a test filter.
TEST_F(ServedSlow, TimeLimitOverHTTP) {
  fake::Script{.sleepBeforeMs = -1}.writeTo(fakeDir, fake::runMode);
  std::string limited = body;
  // Goes in just before the closing brace, so the body ends in "effort":"high","timeout_s":30}.
  limited.insert(limited.size() - 1, R"(,"timeout_s":30)");
  auto start = std::chrono::steady_clock::now();
  testutil::Conn c(port);
  ASSERT_TRUE(c.send(raw("POST", "/v1/complete", {}, limited)));
  // Waits twice as long as the limit, so a late reply is still read and a missing one fails the
  // test instead of hanging it.
  auto r = c.readResponse(60s);
  ASSERT_TRUE(r);
  // The clock started before the request was sent, so a kept limit gives at least 30 s; one second
  // is allowed for timer differences. This catches a limit that fires early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
  EXPECT_EQ(r->body,
            "{\"error\":\"timeout\",\"message\":\"Claude did not answer within 30 s.\"}\n");
  // Checked without polling, unlike after a lost connection: here the file must already be gone
  // when the reply arrives.
  EXPECT_FALSE(promptFilesLeft());
}

}  // namespace
