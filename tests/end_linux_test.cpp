// The helper's own end, as a service manager or a user at a terminal brings it about: a stop
// signal ends it cleanly, with its runs and their prompt files; a kill takes its runs along.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fake_claude.h"
#include "procs_linux.h"
#include "programs.h"
#include "stream_reader.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::goneSoon;
using testutil::treeGoneSoon;

// The helper's process: the one running its program with this test's temporary folder.
int helperPid(const std::string& tmp) {
  std::vector<int> pids = testutil::processesOf(HELPER_BIN, "TMPDIR=" + tmp);
  return pids.empty() ? 0 : pids[0];
}

class HelperEnd : public ::testing::Test, protected testutil::ServedHelper {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start({"--origin", "https://app.test", "--claude", FAKE_CLAUDE}));
    pid = helperPid(tmp);
    ASSERT_GT(pid, 0);
    // Runs that never end by themselves, each with descendants in and out of its group.
    fake::Script{.sleepBeforeMs = -1, .grandchild = true, .escapee = true}.writeTo(fakeDir);
  }

  // Starts `n` completions and waits until each run has started its descendants.
  void startRuns(int n) {
    const std::string body =
        R"({"system":"s","content":[{"type":"text","text":"t"}],"schema":{},"model":"m"})";
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([this, body] {
        testutil::request(port,
                          "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: https://app.test\r\nX-Lumetra-Helper: 1\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
      });
    }
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(fake::Record::waitFor(fakeDir, i, "escapee_pid", 20s)) << i;
      runs.push_back(fake::Record::read(fakeDir, i).value());
    }
  }

  int promptFiles() const {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(workdir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  void TearDown() override {
    helper->stop();
    for (auto& t : clients) t.join();
    // What a killed helper cannot end (its runs' descendants), and whatever a failed test left:
    // this test's own, known by its temporary folder, ended here rather than left running.
    for (int p : testutil::processesOf(FAKE_CLAUDE, "TMPDIR=" + tmp)) ::kill(p, SIGKILL);
  }

  int pid = 0;
  std::vector<std::thread> clients;
  std::vector<fake::Record> runs;
};

class StopSignal : public HelperEnd, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsRunsTreesAndPromptsThenExitsZero) {
  startRuns(2);
  EXPECT_EQ(promptFiles(), 2);
  ASSERT_EQ(::kill(pid, GetParam()), 0);
  ASSERT_TRUE(helper->exited(60s));
  EXPECT_EQ(helper->stop().exitCode, 0);
  for (const fake::Record& r : runs) EXPECT_TRUE(treeGoneSoon(r));
  EXPECT_EQ(promptFiles(), 0);
}

INSTANTIATE_TEST_SUITE_P(HelperEnd, StopSignal, ::testing::Values(SIGTERM, SIGINT));

// A stop during two streams and a plain completion: each stream ends with the stopping reply as
// its last record and a whole body, the plain completion gets the same object, and the runs
// end with their trees and prompt files.
TEST_F(HelperEnd, StopEndsStreamsAndPlainCompletionsWithTheStoppingReply) {
  const std::string body =
      R"({"system":"s","content":[{"type":"text","text":"t"}],"schema":{},"model":"m"})";
  auto request = [&](bool streamed) {
    return "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           (streamed ? "Accept: application/x-ndjson\r\n" : "") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // Two slots (the default): the plain one waits in line.
  testutil::StreamReader a(port, request(true)), b(port, request(true));
  EXPECT_EQ(a.nextLine(), R"({"type":"started"})");
  EXPECT_EQ(b.nextLine(), R"({"type":"started"})");
  testutil::Conn plain(port);
  ASSERT_TRUE(plain.send(request(false)));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(fake::Record::waitFor(fakeDir, i, "escapee_pid", 20s)) << i;
    runs.push_back(fake::Record::read(fakeDir, i).value());
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::string stopping = R"({"error":"stopping","message":"The helper is stopping."})";
  for (testutil::StreamReader* s : {&a, &b}) {
    EXPECT_EQ(s->nextLine(30s), R"({"type":"reply","reply":)" + stopping + "}");
    EXPECT_EQ(s->nextLine(), std::nullopt);
    EXPECT_TRUE(s->ended());
  }
  auto r = plain.readResponse(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, stopping + "\n");
  ASSERT_TRUE(helper->exited(60s));
  EXPECT_EQ(helper->stop().exitCode, 0);
  for (const fake::Record& run : runs) EXPECT_TRUE(treeGoneSoon(run));
  EXPECT_EQ(promptFiles(), 0);
}

// Nothing of the helper runs any more to end its runs: the runs end with it by themselves.
TEST_F(HelperEnd, KilledHelperTakesItsRunsAlong) {
  startRuns(1);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(helper->exited(60s));
  EXPECT_TRUE(goneSoon(runs[0].pid));
}

}  // namespace
