// The windowless helper as a user's session runs it: started with no standard streams, it
// writes its log lines to a small file of its own; asked through its stop event, it ends as a
// stop signal ends it on POSIX.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
// clang-format on

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/os.h"
#include "base/wide_windows.h"
#include "claude/command_line.h"
#include "fake_claude.h"
#include "programs.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helper as sign-in starts it: no standard handles at all, the test's environment with
// `extraEnv` in place of entries of the same name. Ends it at the end if it still runs.
class Started {
 public:
  Started(std::vector<std::string> args, std::vector<std::string> extraEnv) {
    claude::childJob job = testutil::programJob(HELPER_BIN, std::move(args), std::move(extraEnv));
    std::wstring cmd = base::wide(claude::commandLine(job.path, job.args));
    std::u16string env = claude::environmentBlock(job.env, base::getEnv("SystemRoot").value_or(""));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;  // and all three none
    PROCESS_INFORMATION pi{};
    started_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                              CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi) != 0;
    if (started_) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
  }
  ~Started() {
    if (!started_) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
  }
  bool started() const { return started_; }
  // The exit code once it has ended within `wait`; none while it runs.
  std::optional<DWORD> exitCode(std::chrono::milliseconds wait) {
    if (WaitForSingleObject(process_, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  bool started_ = false;
  HANDLE process_ = nullptr;
};

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sets the stop event of the helper on `port`, as the installer does; false when there is none.
bool askStop(unsigned short port) {
  std::wstring name = L"Local\\lumetra-claude-helper-stop-" + std::to_wstring(port);
  HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (e == nullptr) return false;
  SetEvent(e);
  CloseHandle(e);
  return true;
}

TEST(HelperWindowsLog, LinesGoToAFileOfTheirOwnKeptSmall) {
  testutil::HelperFolders f;
  // Letters beyond ASCII and a blank, as a user's profile may have.
  std::string local = base::joinPath({f.dir.path(), "Jos\xc3\xa9 M\xc3\xbcller", "Local"});
  fs::create_directories(fs::u8path(local));
  fs::path log = fs::u8path(base::joinPath({local, "lumetra-claude-helper", "helper.log"}));
  std::vector<std::string> env = {"LOCALAPPDATA=" + local, "TMP=" + f.tmp, "TEMP=" + f.tmp};
  unsigned short port = testutil::freePort();
  std::vector<std::string> args = {"--port", std::to_string(port), "--origin", "https://app.test"};

  Started first(args, env);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(testutil::waitForPort(port));
  Started second(args, env);
  EXPECT_EQ(second.exitCode(20s), 0u);
  // Each copy says what it is about to serve; the second one then ends. (Where the system
  // names no owner of a connection, as under Wine, the first adds a warning that it cannot.)
  auto l = testutil::lines(readAll(log));
  std::erase_if(l, [](const std::string& line) {
    return line.find("names no owner of a connection") != std::string::npos;
  });
  ASSERT_EQ(l.size(), 3u) << readAll(log);
  for (int i : {0, 1}) {
    EXPECT_EQ(l[i].substr(20), "lumetra Claude helper 1.0.0 listening on http://127.0.0.1:" +
                                   std::to_string(port) + " for https://app.test");
  }
  EXPECT_EQ(l[2].substr(20), "another copy of the helper already runs on port " +
                                 std::to_string(port) + " \u2013 nothing to do");

  // Past its bound the file keeps its last whole lines and the new one.
  std::string filler;
  while (filler.size() < 70 * 1024) filler += std::string(99, 'x') + "\n";
  std::ofstream(log, std::ios::binary) << filler;
  Started third(args, env);
  EXPECT_EQ(third.exitCode(20s), 0u);
  std::string kept = readAll(log);
  EXPECT_LE(kept.size(), 64u * 1024);
  EXPECT_GT(kept.size(), 16u * 1024);
  EXPECT_EQ(kept.substr(0, 100), std::string(99, 'x') + "\n");
  EXPECT_NE(kept.find("nothing to do\n"), std::string::npos);
  EXPECT_EQ(kept.back(), '\n');

  // A port another program holds: said in the log, exit 1.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  unsigned short held = other.local_endpoint().port();
  Started clash({"--port", std::to_string(held)}, env);
  EXPECT_EQ(clash.exitCode(20s), 1u);
  EXPECT_NE(readAll(log).find("port " + std::to_string(held) + " is in use by another program"),
            std::string::npos)
      << readAll(log);
  EXPECT_TRUE(askStop(port));
  EXPECT_EQ(first.exitCode(20s), 0u);
}

// A log that cannot be written (here its folder is a file) costs nothing but the lines.
TEST(HelperWindowsLog, UnwritableLogDoesNotStopTheHelper) {
  testutil::HelperFolders f;
  std::string local = base::joinPath({f.dir.path(), "Local"});
  fs::create_directories(local);
  std::ofstream(base::joinPath({local, "lumetra-claude-helper"})) << "a file";
  unsigned short port = testutil::freePort();
  Started helper({"--port", std::to_string(port)},
                 {"LOCALAPPDATA=" + local, "TMP=" + f.tmp, "TEMP=" + f.tmp});
  ASSERT_TRUE(helper.started());
  ASSERT_TRUE(testutil::waitForPort(port));
  auto r = testutil::request(
      port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(askStop(port));
  EXPECT_EQ(helper.exitCode(20s), 0u);
}

// The stop event ends the helper as a stop signal does on POSIX: its running completion gets
// the stopping reply, the run's program ends, the prompt file goes, the exit status is 0. An event
// for another port does nothing.
TEST(HelperWindowsStop, StopEventEndsRunsAndPromptsThenExitsZero) {
  testutil::HelperFolders f;
  fake::Script{.sleepBeforeMs = -1}.writeTo(f.fakeDir);
  unsigned short port = testutil::freePort();
  testutil::Background helper(testutil::programJob(
      HELPER_BIN, {"--port", std::to_string(port), "--claude", FAKE_CLAUDE},
      {"TMP=" + f.tmp, "TEMP=" + f.tmp, std::string(fake::dirVar) + "=" + f.fakeDir}));
  ASSERT_TRUE(testutil::waitForPort(port));
  const std::string body =
      R"({"system":"s","content":[{"type":"text","text":"t"}],"schema":{},"model":"m"})";
  std::optional<testutil::Response> reply;
  std::thread client([&] {
    reply = testutil::request(
        port, "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  ASSERT_TRUE(fake::Record::waitFor(f.fakeDir, 0, "argv", 20s));
  ASSERT_TRUE(fake::Record::waitFor(f.fakeDir, 0, "pid", 20s));
  fake::Record run = fake::Record::read(f.fakeDir, 0).value();
  auto promptFiles = [&] {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(f.workdir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  EXPECT_EQ(promptFiles(), 1);

  // Another port's event, made and set here: the helper goes on serving.
  std::wstring otherName =
      L"Local\\lumetra-claude-helper-stop-" + std::to_wstring(static_cast<int>(port) + 1);
  HANDLE other = CreateEventW(nullptr, FALSE, TRUE, otherName.c_str());
  ASSERT_NE(other, nullptr);
  auto root = testutil::request(
      port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_FALSE(helper.exited(0ms));
  CloseHandle(other);

  ASSERT_TRUE(askStop(port));
  ASSERT_TRUE(helper.exited(20s)) << "the helper did not end";
  EXPECT_EQ(helper.stop().exitCode, 0);
  client.join();
  ASSERT_TRUE(reply) << "the completion's connection was cut";
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"error\":\"stopping\",\"message\":\"The helper is stopping.\"}\n");
  EXPECT_EQ(promptFiles(), 0);
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(run.pid));
  if (p != nullptr) {
    EXPECT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0) << "the run's program still runs";
    CloseHandle(p);
  }
  EXPECT_FALSE(askStop(port)) << "the event outlived the helper";
}

}  // namespace
