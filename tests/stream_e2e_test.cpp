// The streamed completion from end to end: the helper program started as a child with the fake
// claude, read over loopback as a page reads a stream of records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "fake_claude.h"
#include "programs.h"
#include "stream_reader.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const std::string page = "https://app.test";
const std::string body = R"({"system":"You are terse.","content":[{"type":"text","text":"hello"}],)"
                         R"("schema":{ "type": "object" },"model":"sonnet"})";

class Streamed : public ::testing::Test, protected testutil::ServedHelper {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start({"--origin", page, "--parallel", "1", "--claude", FAKE_CLAUDE}));
  }

  std::string request(const std::string& accept, const std::string& content = body) const {
    std::string r = "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nOrigin: " + page + "\r\nX-Lumetra-Helper: 1\r\n";
    if (!accept.empty()) r += "Accept: " + accept + "\r\n";
    return r +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(content.size()) +
           "\r\n\r\n" + content;
  }
};

std::string type(const json::object& r) {
  return r.contains("type") && r.at("type").is_string() ? std::string(r.at("type").as_string())
                                                        : "";
}

// Each event reaches the page before the program writes the next (the fake waits for the
// test's step), lines that are no JSON object are left out, and the last record carries the
// very reply that the plain request gets for the same run.
TEST_F(Streamed, EventsArriveAsWrittenAndTheLastRecordIsThePlainReply) {
  const std::vector<std::string> events = {
      R"({"type":"system","subtype":"init","z":1,"a":"<b>"})",
      R"(  {"type":"stream_event","event":{"delta":{"text":"Hel"}}}  )", "not json", "{broken",
      R"({"type":"result","result":"ok","cost":0.5})"};
  fake::Script{.stderrText = "note\n", .events = events, .stepEvents = true}.writeTo(fakeDir);

  testutil::StreamReader s(port, request("text/html, application/x-ndjson;q=0.9"));
  ASSERT_TRUE(s.sent());
  const std::string& head = s.head();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Access-Control-Allow-Origin: " + page + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  EXPECT_EQ(s.nextLine(), R"({"type":"started"})");
  EXPECT_EQ(
      s.nextLine(),
      R"({"type":"event","event":{"a":"\u003cb\u003e","subtype":"init","type":"system","z":1}})");
  fake::openStep(fakeDir, 1);
  EXPECT_EQ(s.nextLine(),
            R"({"type":"event","event":{"event":{"delta":{"text":"Hel"}},"type":"stream_event"}})");
  fake::openStep(fakeDir, 2);
  fake::openStep(fakeDir, 3);
  fake::openStep(fakeDir, 4);
  EXPECT_EQ(s.nextLine(), R"({"type":"event","event":{"cost":0.5,"result":"ok","type":"result"}})");
  std::optional<std::string> last = s.nextLine();
  ASSERT_TRUE(last);
  EXPECT_EQ(s.nextLine(), std::nullopt);
  EXPECT_TRUE(s.ended());

  auto streamed = fake::Record::read(fakeDir, 0);
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->argv.size(), 22u);
  std::vector<std::string> want =
      testutil::completionArgs(R"({"type":"object"})", "sonnet", "low", streamed->argv[21]);
  want.insert(want.begin() + 6, "--include-partial-messages");
  EXPECT_EQ(streamed->argv, want);

  // The same run, asked for plainly: the same reply, byte for byte, and 21 arguments.
  auto plain = testutil::request(port, request(""));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(plain->body.empty());
  EXPECT_EQ(*last,
            R"({"type":"reply","reply":)" + plain->body.substr(0, plain->body.size() - 1) + "}");
  auto again = fake::Record::read(fakeDir, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->argv,
            testutil::completionArgs(R"({"type":"object"})", "sonnet", "low", again->argv[20]));
}

// Refusals stay the plain replies they are; outcomes after the checks end the stream.
TEST_F(Streamed, RefusalsArePlainAndOutcomesAreTheLastRecord) {
  auto refused = testutil::request(port, request("application/x-ndjson", R"({"content":[]})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->header("Content-Type"), "application/json; charset=utf-8");

  auto root = testutil::request(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                          "\r\nAccept: application/x-ndjson\r\n\r\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->header("Content-Type"), "application/json; charset=utf-8");

  // A program that writes nothing at all and fails.
  fake::Script{.exitCode = 3}.writeTo(fakeDir);
  testutil::StreamReader s(port, request("application/x-ndjson"));
  EXPECT_EQ(s.nextLine(), R"({"type":"started"})");
  EXPECT_EQ(s.nextLine(), R"({"type":"reply","reply":{"exit":3,"output":"","result":null}})");
  EXPECT_TRUE(s.ended() || !s.nextLine());
}

// A program that cannot be started never ran: the stream says nothing of a start, and its one
// record is the failure the plain request gets.
TEST_F(Streamed, ProgramThatCannotStartEndsTheStreamWithItsFailureAlone) {
  helper->stop();
  const std::string program = (fs::path(dir.path()) / "claude.exe").string();
  std::ofstream(program) << "not a program";
  ASSERT_TRUE(start({"--origin", page, "--parallel", "1", "--claude", program}));

  testutil::StreamReader s(port, request("application/x-ndjson"));
  ASSERT_TRUE(s.sent());
  EXPECT_NE(s.head().find("Content-Type: application/x-ndjson\r\n"), std::string::npos);
  std::optional<std::string> only = s.nextLine();
  ASSERT_TRUE(only);
  EXPECT_EQ(s.nextLine(), std::nullopt);
  EXPECT_TRUE(s.ended());

  auto plain = testutil::request(port, request(""));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->body.find(R"({"error":"failed","message":"Could not start Claude Code: )"),
            std::string::npos)
      << plain->body;
  EXPECT_EQ(*only,
            R"({"type":"reply","reply":)" + plain->body.substr(0, plain->body.size() - 1) + "}");
  EXPECT_EQ(std::distance(fs::directory_iterator(workdir), fs::directory_iterator()), 0);
}

// With one slot, three streams that wait are told their places as they change, in the order
// they came.
TEST_F(Streamed, WaitingStreamsAreToldTheirPlaceInArrivalOrder) {
  fake::Script{.stdoutText = "{\"type\":\"result\"}\n", .gate = true}.writeTo(fakeDir);
  testutil::Conn holder(port);
  ASSERT_TRUE(holder.send(request("")));
  ASSERT_TRUE(fake::Record::waitFor(fakeDir, 0, "argv"));

  std::vector<std::unique_ptr<testutil::StreamReader>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(
        std::make_unique<testutil::StreamReader>(port, request("application/x-ndjson")));
    // Each is in line before the next comes.
    auto r = waiting.back()->nextNotAlive();
    ASSERT_TRUE(r);
    EXPECT_EQ(base::toJSON(*r), R"({"ahead":)" + std::to_string(i) + R"(,"type":"queued"})");
  }
  fake::openGate(fakeDir);
  ASSERT_TRUE(holder.readResponse());

  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> seen;
    for (;;) {
      auto r = waiting[i]->nextNotAlive();
      ASSERT_TRUE(r) << i;
      seen.push_back(type(*r) == "queued" ? "queued " + std::to_string(r->at("ahead").as_int64())
                                          : type(*r));
      if (type(*r) == "reply") break;
    }
    std::vector<std::string> want;
    for (int ahead = i - 1; ahead >= 0; --ahead) want.push_back("queued " + std::to_string(ahead));
    want.insert(want.end(), {"started", "event", "reply"});
    EXPECT_EQ(seen, want) << i;
  }
}

// A page that reads nothing until the run has ended: what did not fit was dropped and counted,
// every event is either sent or counted, and the reply is the run's. (The memory this costs
// is measured by the load test of the same name.)
TEST_F(Streamed, StalledReaderGetsDroppedCountsAndTheReply) {
  constexpr std::size_t flood = std::size_t{24} << 20;
  fake::Script{.stdoutText = "{\"type\":\"result\",\"n\":1}\n", .eventBytes = flood}.writeTo(
      fakeDir);
  testutil::StreamReader s(port, request("application/x-ndjson"));
  ASSERT_TRUE(s.sent());
  ASSERT_TRUE(fake::Record::waitFor(fakeDir, 0, "finished", 60s));
  std::size_t events = 0, dropped = 0;
  std::optional<json::object> last;
  while (auto r = s.next()) {
    if (type(*r) == "event") ++events;
    if (type(*r) == "dropped") dropped += static_cast<std::size_t>(r->at("events").as_int64());
    last = r;
  }
  EXPECT_TRUE(s.ended());
  ASSERT_TRUE(last);
  EXPECT_EQ(type(*last), "reply");
  EXPECT_EQ(last->at("reply").at("exit"), 0);
  EXPECT_EQ(last->at("reply").at("output").as_string().size(), 1500u);
  EXPECT_EQ(base::toJSON(last->at("reply").at("result")), R"({"n":1,"type":"result"})");
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(events + dropped, (flood + 1023) / 1024 + 1);
}

// A page that goes away mid-stream ends the run and its prompt file, and frees the slot.
TEST_F(Streamed, PageThatGoesAwayEndsTheRun) {
  fake::Script{.sleepAfterMs = -1, .events = {R"({"type":"system"})"}}.writeTo(fakeDir);
  {
    testutil::StreamReader s(port, request("application/x-ndjson"));
    EXPECT_EQ(s.nextLine(), R"({"type":"started"})");
    EXPECT_EQ(s.nextLine(), R"({"type":"event","event":{"type":"system"}})");
  }
  fake::Script{.stdoutText = "{\"type\":\"result\"}\n"}.writeTo(fakeDir);
  // The next one gets the slot (within the 90 s it would otherwise wait).
  auto r = testutil::request(port, request(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"exit\":0,\"output\":\"{\\\"type\\\":\\\"result\\\"}\\n\",\"result\":{\"type\":"
            "\"result\"}}\n");
  ASSERT_TRUE(fs::exists(workdir));
  EXPECT_EQ(std::distance(fs::directory_iterator(workdir), fs::directory_iterator()), 0);
}

}  // namespace
