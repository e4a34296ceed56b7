#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.h"
#include "helper/helper.h"
#include "testsys.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

struct Call {
  std::string path;
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::string promptSeen;  // the prompt file's bytes while the program ran
  bool promptExisted = false;
  base::ContextPtr ctx;
};

// A Helper whose runs are recorded and answered by `answer`, with its own work folder.
struct Fixture {
  testutil::TempDir dir;
  std::unique_ptr<helper::Helper> h;
  std::vector<Call> calls;
  std::function<claude::runResult(Call&)> answer = [](Call&) {
    return testutil::ran(0, "", "", {});
  };

  explicit Fixture(int parallel = 2, std::string program = "claude.exe") {
    std::string bin = (fs::path(dir.path()) / program).string();
    std::ofstream(bin) << "";
    h = helper::NewHelper({"https://app.test"}, 47321, bin, parallel);
    h->Workdir = (fs::path(dir.path()) / "work").string();
    h->runClaude = [this](const base::ContextPtr& ctx, const std::string& path,
                          const std::vector<std::string>& args,
                          std::optional<std::string_view> input, const claude::LineSink&) {
      Call c{path, args, input ? std::optional<std::string>(*input) : std::nullopt, "", false, ctx};
      const std::string& prompt = args.back();
      c.promptExisted = fs::exists(prompt);
      std::ifstream f(prompt, std::ios::binary);
      c.promptSeen.assign(std::istreambuf_iterator<char>(f), {});
      calls.push_back(c);
      return answer(calls.back());
    };
  }

  std::pair<int, json::object> complete(std::string body, base::ContextPtr ctx = nullptr) {
    if (!ctx) ctx = base::Context::WithCancel(base::Context::Background());
    auto [status, reply] = h->Complete(ctx, std::move(body), false);
    return {status, json::parse(base::toJSON(reply)).as_object()};
  }

  bool workdirEmpty() const { return !fs::exists(h->Workdir) || fs::is_empty(h->Workdir); }
};

// Whether every slot is free now: each can be taken at once (and is given back).
bool allSlotsFree(helper::Helper& h) {
  int got = 0;
  while (got < h.slots.capacity() &&
         h.slots.enter(base::Context::Background(), 0s, {}, [&h](base::Queue::Got g) {
           if (g == base::Queue::Got::slot) h.slots.release();
         })) {
    ++got;
  }
  for (int i = 0; i < got; ++i) h.slots.release();
  return got == h.slots.capacity();
}

const std::string simpleBody =
    R"({"system":"be brief","content":[{"type":"text","text":"hi"}],"schema":{},"model":"m"})";

TEST(Complete, RunsTheProgramWithTheExactArgumentsInputAndPrompt) {
  Fixture f;
  f.answer = [](Call&) {
    return testutil::ran(0, "{\"type\":\"system\"}\n{\"type\":\"result\",\"n\":2}\n", "warn");
  };
  std::string body = R"({"system":"Sys <tag> \u00e9\n","content":[
      {"type":"text","text":"a\"b<"},
      {"type":"text"},
      {"type":"image","source":{"data":"QUJD\r\n","media_type":"image/png","type":"base64"}}],
    "schema": { "type" : "object", "b":1.0, "a":"\u00e9 x", "a" : [ 1 , 2 ] },
    "model":"claude-sonnet-4[1m]","timeout_s":45})";
  auto [status, reply] = f.complete(body);
  ASSERT_EQ(status, 200) << base::toJSON(reply);
  ASSERT_EQ(f.calls.size(), 1u);
  const Call& c = f.calls[0];
  EXPECT_EQ(c.path, f.h->ClaudeBin);
  ASSERT_EQ(c.args.size(), 21u);
  const std::vector<std::string> want =
      testutil::completionArgs(R"({"type":"object","b":1.0,"a":"\u00e9 x","a":[1,2]})",
                               "claude-sonnet-4[1m]", "low", c.args[20]);
  EXPECT_EQ(c.args, want);
  fs::path prompt(c.args[20]);
  EXPECT_EQ(prompt.parent_path(), fs::path(f.h->Workdir));
  std::string name = prompt.filename().string();
  EXPECT_EQ(name.rfind("prompt-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
  EXPECT_TRUE(std::all_of(name.begin() + 7, name.end() - 4, [](char ch) { return isdigit(ch); }));
  EXPECT_TRUE(c.promptExisted);
  EXPECT_EQ(c.promptSeen, "Sys <tag> \xC3\xA9\n");
  EXPECT_FALSE(fs::exists(prompt));
  ASSERT_TRUE(c.input);
  EXPECT_EQ(
      *c.input,
      R"({"message":{"content":[{"type":"text","text":"a\"b\u003c"},{"type":"text"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD\r\n"}}],)"
      R"("role":"user"},"type":"user"})"
      "\n");
  EXPECT_EQ(base::toJSON(reply),
            R"({"exit":0,"output":"warn{\"type\":\"system\"}\n{\"type\":\"result\",\"n\":2}\n",)"
            R"("result":{"n":2,"type":"result"}})");
  EXPECT_EQ(c.ctx->deadline().has_value(), true);
  EXPECT_TRUE(c.ctx->done());  // released when Complete returned
  EXPECT_TRUE(allSlotsFree(*f.h));
}

TEST(Complete, Outcomes) {
  struct Case {
    std::string name, program, body;
    claude::runResult run;
    int status;
    std::string reply;
    bool runs;
  };
  const std::string npm =
      R"({"error":"not_installed","message":"Claude Code was installed with npm. Install it with )"
      R"(its native installer instead (see https://docs.anthropic.com/en/docs/claude-code/setup)."})";
  const bool windows = testsys::isWindows();
  const std::string finished = R"({"exit":0,"output":"","result":null})";
  const std::string notExe = "@";  // the message naming the program found, filled in below
  const Case cases[] = {
      {"finished with exit 1 and nothing printed", "claude.exe", simpleBody,
       testutil::ran(1, "", "", "exit status 1"), 200, R"({"exit":1,"output":"","result":null})",
       true},
      {"upper-case extension runs", "claude.EXE", simpleBody, testutil::ran(0, ""), 200,
       R"({"exit":0,"output":"","result":null})", true},
      {"never started", "claude.exe", simpleBody,
       testutil::ran(-1, "", "", "fork/exec x: no such file"), 200,
       R"({"error":"failed","message":"Could not start Claude Code: fork/exec x: no such file"})",
       true},
      // Only Windows refuses them: there cmd.exe would re-read the arguments of a .cmd.
      {"npm wrapper", "claude.cmd", simpleBody, testutil::ran(0, ""), 200, windows ? npm : finished,
       !windows},
      // Any other program that is no .exe is named, and only the .exe said to run.
      {"no extension", "claude", simpleBody, testutil::ran(0, ""), 200, windows ? notExe : finished,
       !windows},
      {"a .bat", "claude.bat", simpleBody, testutil::ran(0, ""), 200, windows ? notExe : finished,
       !windows},
      {"a .com", "claude.com", simpleBody, testutil::ran(0, ""), 200, windows ? notExe : finished,
       !windows},
      {"not decodable", "claude.exe", "", {}, 400, "", false},
      {"not valid",
       "claude.exe",
       R"({"system":" ","content":[]})",
       {},
       400,
       R"({"error":"bad_request","message":"system must be a text of at most 400,000 characters"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(2, c.program);
    f.answer = [&](Call&) { return c.run; };
    auto [status, reply] = f.complete(c.body);
    EXPECT_EQ(status, c.status);
    if (c.reply == notExe) {
      EXPECT_EQ(
          base::toJSON(reply),
          base::toJSON(json::object{
              {"error", "not_installed"},
              {"message", "Found " + f.h->ClaudeBin +
                              ", which is not an .exe: only an .exe program runs for a "
                              "completion. Install Claude Code with its native installer "
                              "(see https://docs.anthropic.com/en/docs/claude-code/setup)."}}));
    } else if (!c.reply.empty()) {
      EXPECT_EQ(base::toJSON(reply), c.reply);
    } else {
      EXPECT_EQ(reply.at("error"), "bad_request");
      EXPECT_EQ(std::string(reply.at("message").as_string()).rfind("The request is not valid: ", 0),
                0u);
    }
    EXPECT_EQ(f.calls.size(), c.runs ? 1u : 0u);
    EXPECT_TRUE(f.workdirEmpty());
    EXPECT_TRUE(allSlotsFree(*f.h));
  }

  Fixture missing;
  missing.h->ClaudeBin = missing.dir.path() + "/none.exe";
  EXPECT_EQ(
      base::toJSON(missing.complete(simpleBody).second),
      R"({"error":"not_installed","message":"Claude Code (the claude program) was not found on this computer."})");
}

TEST(Complete, PromptThatCannotBeWrittenFreesTheSlot) {
  Fixture f(1);
  std::ofstream(f.dir.path() + "/file") << "x";
  f.h->Workdir = f.dir.path() + "/file/work";
  auto [status, reply] = f.complete(simpleBody);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply.at("error"), "failed");
  EXPECT_EQ(
      std::string(reply.at("message").as_string()).rfind("Could not prepare the request: ", 0), 0u)
      << reply.at("message");
  EXPECT_TRUE(allSlotsFree(*f.h));
  EXPECT_TRUE(f.calls.empty());
}

// A schema travels as one argument, and this computer caps what a program can be given
// (Windows: 32,766 characters of command line; Linux: 128 KiB for one argument). Past that
// nothing starts, the reply says so and by how much, and the run's prompt and slot are let go.
TEST(Complete, SchemaTooLargeToPassStartsNothing) {
  auto bodyWith = [](std::size_t schemaSize) {
    std::string filler(schemaSize - std::string(R"({"description":""})").size(), 'x');
    return R"({"system":"s","content":[{"type":"text","text":"hi"}],"model":"m",)"
           R"("schema":{"description":")" +
           filler + R"("}})";
  };
  Fixture f(1);
  auto [status, reply] = f.complete(bodyWith(200000));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply.at("error"), "failed");
  std::string message(reply.at("message").as_string());
  EXPECT_TRUE(std::regex_match(message, std::regex("The schema is too large to pass to Claude "
                                                   "Code on this computer, by [1-9][0-9]* "
                                                   "(characters|bytes)\\.")))
      << message;
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.workdirEmpty());
  EXPECT_TRUE(allSlotsFree(*f.h));

  // Below every such limit the schema reaches the program whole.
  auto [status2, reply2] = f.complete(bodyWith(30000));
  EXPECT_EQ(status2, 200);
  ASSERT_EQ(f.calls.size(), 1u) << base::toJSON(reply2);
  EXPECT_EQ(f.calls[0].args[7].size(), 30000u);
}

// A first run holds the only slot at a gate while a second page waits for it and goes away.
// That page is answered at once, while the slot is still held, and starts no run when the slot
// comes free.
TEST(Complete, PageThatGoesAwayWhileWaitingStartsNoRun) {
  Fixture f(1);
  testutil::Gate gate;
  f.answer = [&](Call&) {
    gate.pass();
    return testutil::ran(0, "", "", {});
  };
  std::thread holder([&] { f.complete(simpleBody); });
  EXPECT_TRUE(gate.arrived(1));
  auto page = base::Context::WithCancel(base::Context::Background());
  std::pair<int, json::object> left;
  std::thread waiter([&] { left = f.complete(simpleBody, page); });
  // A second long enough for it to start a run, if it wrongly could.
  EXPECT_FALSE(gate.arrived(2, 1s));
  page->cancel();
  waiter.join();
  EXPECT_EQ(base::toJSON(left.second), R"({"error":"busy","message":"The page stopped waiting."})");
  gate.open();
  holder.join();
  // The slot is free again: a second for the page that left to be given it and start a run,
  // if it wrongly could (that run would start on a thread of its own, after the holder ends).
  EXPECT_FALSE(gate.arrived(2, 1s));
  EXPECT_EQ(gate.arrivals(), 1);
  EXPECT_EQ(f.calls.size(), 1u);
  EXPECT_TRUE(f.workdirEmpty());
}

// The prompt file holds the system text as the input line holds every other text: a byte
// that starts no UTF-8 sequence is U+FFFD, valid characters stay.
TEST(Complete, PromptFileHasReplacementForBrokenBytes) {
  Fixture f;
  const std::string body =
      "{\"system\":\"a\xff\xc3\\n\xc3\xa9\xed\xa0\x80z\",\"content\":"
      "[{\"type\":\"text\"}],\"schema\":{},\"model\":\"m\"}";
  auto [status, reply] = f.complete(body);
  ASSERT_EQ(status, 200) << base::toJSON(reply);
  ASSERT_EQ(f.calls.size(), 1u);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(f.calls[0].promptSeen, "a" + fffd + fffd + "\n\xC3\xA9" + fffd + fffd + fffd + "z");
}

TEST(Complete, SecondRequestWaitsForTheSlotThenRuns) {
  Fixture f(1);
  testutil::Gate gate;
  f.answer = [&](Call&) {
    gate.pass();
    return testutil::ran(0, "", "", {});
  };
  std::pair<int, json::object> first, second;
  std::thread a([&] { first = f.complete(simpleBody); });
  EXPECT_TRUE(gate.arrived(1));
  std::thread b([&] { second = f.complete(simpleBody); });
  // The first run holds the only slot until the gate opens; a second is time enough for the
  // second run to start if it wrongly could.
  EXPECT_FALSE(gate.arrived(2, 1s));
  gate.open();
  a.join();
  b.join();
  EXPECT_EQ(gate.arrivals(), 2);
  EXPECT_EQ(first.second.at("exit"), 0);
  EXPECT_EQ(second.second.at("exit"), 0);
}

TEST(Complete, PageThatGoesAwayDuringTheRunGetsAFinishedRun) {
  Fixture f;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  f.answer = [&](Call& c) {
    ctx->cancel();  // the client goes away while the program runs
    EXPECT_TRUE(c.ctx->done());
    EXPECT_EQ(c.ctx->err(), base::Err::canceled);
    return testutil::ran(137, "", "", "signal: killed");
  };
  auto [status, reply] = f.complete(simpleBody, ctx);
  EXPECT_EQ(base::toJSON(reply), R"({"exit":137,"output":"","result":null})");
  EXPECT_TRUE(f.workdirEmpty());
}

// A run cut off by the deadline is a timeout even when it says the program never started. The
// page's own deadline stands in for the run's, whose shortest is 30 s.
TEST(Complete, DeadlineComesBeforeEveryOtherOutcome) {
  Fixture f;
  f.answer = [](Call& c) {
    c.ctx->wait();
    return testutil::ran(-1, "", "", "never started");
  };
  auto page = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto [status, reply] = f.complete(simpleBody, page);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(base::toJSON(reply),
            R"({"error":"timeout","message":"Claude did not answer within 240 s."})");
  EXPECT_TRUE(f.workdirEmpty());
}

// The run context is let go first: the prompt file is still there and the slot still held.
TEST(Complete, RunContextIsReleasedBeforeThePromptAndTheSlot) {
  Fixture f(1);
  bool promptThere = false;
  int slotsHeld = -1;
  f.answer = [&](Call& c) {
    c.ctx->onDone([&, prompt = c.args.back()] {
      promptThere = fs::exists(prompt);
      slotsHeld = allSlotsFree(*f.h) ? 0 : 1;
    });
    return testutil::ran(0, "", "", {});
  };
  f.complete(simpleBody);
  EXPECT_TRUE(promptThere);
  EXPECT_EQ(slotsHeld, 1);
  EXPECT_TRUE(f.workdirEmpty());
  EXPECT_TRUE(allSlotsFree(*f.h));
}

// Real time limits: the shortest run limit is 30 s and the slot wait 90 s.
TEST(CompleteSlow, TimeLimitKillsTheRun) {
  Fixture f;
  f.answer = [](Call& c) {
    c.ctx->wait();
    return testutil::ran(137, "", "", "signal: killed");
  };
  auto start = std::chrono::steady_clock::now();
  auto [status, reply] = f.complete(
      R"({"system":"s","content":[{"type":"text"}],"schema":{},"model":"m","timeout_s":10})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
  EXPECT_EQ(base::toJSON(reply),
            R"({"error":"timeout","message":"Claude did not answer within 30 s."})");
  EXPECT_TRUE(f.workdirEmpty());
}

TEST(CompleteSlow, BusyAfterNinetySeconds) {
  Fixture f(1);
  ASSERT_TRUE(f.h->slots.enter(base::Context::Background(), 0s, {}, {}));
  auto start = std::chrono::steady_clock::now();
  auto [status, reply] = f.complete(simpleBody);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 89s);
  EXPECT_EQ(base::toJSON(reply),
            R"({"error":"busy","message":"The helper is busy with other requests."})");
  EXPECT_TRUE(f.calls.empty());
}

TEST(Compact, RemovesOnlyWhiteSpaceBetweenTokens) {
  EXPECT_EQ(helper::compact(" {\n\t\"a b\" : [ 1.0 , \"x\\\" y\" ,\r\n true ] } "),
            "{\"a b\":[1.0,\"x\\\" y\",true]}");
  EXPECT_EQ(helper::compact("\"\\\\\" "), "\"\\\\\"");
}

}  // namespace
