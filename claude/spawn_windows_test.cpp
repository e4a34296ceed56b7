#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "base/os.h"
#include "claude/command_line.h"
#include "claude/output.h"
#include "claude/spawn.h"
#include "testutil.h"

namespace claude {
namespace {

const std::string& child() {
  static const std::string path = base::absolutePath(SPAWN_CHILD);
  return path;
}

runResult runChild(std::vector<std::string> args, std::optional<std::string_view> input = {},
                   std::vector<std::string> env = base::environment(),
                   const base::ContextPtr& ctx = base::Context::Background(),
                   std::string cwd = "") {
  return spawn(ctx, childJob{child(), std::move(args), std::move(env), std::move(cwd), input});
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = s.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(s.substr(start, end - start));
  }
  return out;
}

TEST(SpawnWindows, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      "two words",
      "tab\there",
      "\"",
      "say \"hi\"",
      R"(C:\dir with space\)",
      R"(trailing\\)",
      R"(back\"quote)",
      R"(\\server\share\)",
      "%PATH%",
      "^&|<>()",
      R"(x"&echo hi)",
      "héllo wörld ✓ 😀",
      "",
  };
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), cases.begin(), cases.end());
  auto r = runChild(args);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.status.ok()) << r.status.message;
  EXPECT_EQ(splitNul(r.out), cases);
}

// Windows takes 32,766 characters of command line; Wine cuts a longer one short and starts
// the child anyway, with some of its arguments gone.
TEST(SpawnWindows, CommandLineUpToTheLimitArrivesWholeAndPastItNothingStarts) {
  std::size_t room = maxCommandLine - commandLineLength(child(), {"args"}) - 1;
  auto r = runChild({"args", std::string(room, 'x')});
  EXPECT_EQ(r.exitCode, 0) << r.status.message;
  EXPECT_EQ(splitNul(r.out), std::vector<std::string>{std::string(room, 'x')});

  testutil::TempDir dir;
  std::string marker = base::joinPath({dir.path(), "started"});
  r = runChild({"orphan", marker, std::string(room + 1, 'x')});
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message.find("command line"), std::string::npos) << r.status.message;
  EXPECT_EQ(base::entryKind(marker), base::EntryKind::none) << "the child was started";
}

TEST(SpawnWindows, ChildSeesTheGivenEnvironmentAndFolder) {
  auto r = runChild({"env"}, {}, {"Dup=1", "DUP=2", "TEXT=héllo ✓ 😀", "EMPTY="});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> dups, roots;
  bool text = false, empty = false;
  for (const auto& e : splitNul(r.out)) {
    std::string name = e.substr(0, e.find('=', 1));
    for (auto& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (name == "DUP") dups.push_back(e);
    if (name == "SYSTEMROOT") roots.push_back(e);
    text = text || e == "TEXT=héllo ✓ 😀";
    empty = empty || e == "EMPTY=";
  }
  EXPECT_EQ(dups, std::vector<std::string>{"DUP=2"});
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_GT(roots[0].size(), std::string("SYSTEMROOT=").size());
  EXPECT_TRUE(text);
  EXPECT_TRUE(empty);

  testutil::TempDir dir;
  r = runChild({"cwd"}, {}, base::environment(), base::Context::Background(), dir.path());
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(base::absolutePath(r.out), base::absolutePath(dir.path()));
}

TEST(SpawnWindows, InputIsFedWhileBothOutputsDrain) {
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::optional<std::string_view> input;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, ""}, {"", ""}, {"line\r\n\x1a rest", "line\r\n\x1a rest"}, {big, big}};
  for (const auto& c : cases) {
    auto r = runChild({"cat"}, c.input);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.status.ok()) << r.status.message;
    // Of the output, its end is kept.
    std::string_view want(c.want);
    if (want.size() > keptTailBytes) want.remove_prefix(want.size() - keptTailBytes);
    EXPECT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(r.out == want);
    EXPECT_EQ(r.err, "done");
  }
}

TEST(SpawnWindows, ExitCodesReadUnsigned) {
  struct Case {
    std::string code;
    std::int64_t want;
    std::optional<std::string> error;
  };
  const Case cases[] = {{"0", 0, std::nullopt},
                        {"7", 7, "exit status 7"},
                        {"3221225477", 3221225477LL, "exit status 3221225477"},
                        {"4294967295", 4294967295LL, "exit status 4294967295"}};
  for (const auto& c : cases) {
    auto r = runChild({"exit", c.code});
    EXPECT_EQ(r.exitCode, c.want);
    EXPECT_EQ(r.status.ok(), !c.error);
    EXPECT_EQ(r.status.message, c.error.value_or(""));
  }
}

TEST(SpawnWindows, MissingProgramNeverStarts) {
  testutil::TempDir dir;
  std::string path = base::joinPath({dir.path(), "missing.exe"});
  auto r = spawn(base::Context::Background(), childJob{path, {}, base::environment(), "", {}});
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message.find(path), std::string::npos) << r.status.message;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

bool processEnds(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;  // gone already
  bool ended = WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Both ways a run ends take the child's descendants with it: a grandchild holds the output
// pipes, so the run returns only once it is gone.
TEST(SpawnWindows, NoDescendantOutlivesItsRun) {
  struct Case {
    std::string mode;  // "tree": child waits for the cancel; "orphan": child ends by itself
    std::optional<std::string> error;
  };
  for (const Case& c : {Case{"tree", "context canceled"}, Case{"orphan", std::nullopt}}) {
    SCOPED_TRACE(c.mode);
    testutil::TempDir dir;
    std::string pidFile = base::joinPath({dir.path(), "pid"});
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto done = std::make_shared<std::promise<runResult>>();
    std::thread t([&, done] {
      done->set_value(runChild({c.mode, pidFile}, {}, base::environment(), ctx));
    });
    auto result = done->get_future();
    std::string line;
    for (int i = 0; i < 2000 && line.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      line = readFile(pidFile);
    }
    bool started = line.find('\n') != std::string::npos;
    if (c.mode == "tree" || !started) ctx->cancel();
    std::istringstream ids(line);
    DWORD childId = 0, grandchildId = 0;
    ids >> childId >> grandchildId;
    // A bound only so that a run kept open by a survivor fails instead of hanging.
    bool returned = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) {
      for (DWORD id : {childId, grandchildId}) {
        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, id);
        if (h != nullptr) TerminateProcess(h, 1), CloseHandle(h);
      }
    }
    t.join();
    ASSERT_TRUE(started) << "the grandchild never started";
    ASSERT_TRUE(returned) << "the run waited for a descendant";
    runResult r = result.get();
    EXPECT_EQ(r.status.ok(), !c.error);
    EXPECT_EQ(r.status.message, c.error.value_or(""));
    EXPECT_GE(r.exitCode, 0);
    EXPECT_TRUE(processEnds(grandchildId));
  }
}

// Another run's pipe end is inheritable while that run starts its own child. A child (and
// the grandchild it starts with inheritance on) must not get a copy: the other run would
// then see the end of its stream only when this one ends.
TEST(SpawnWindows, OnlyTheChildsOwnHandlesAreInherited) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE otherRead = nullptr, otherWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&otherRead, &otherWrite, &sa, 0));
  testutil::TempDir dir;
  std::string pidFile = base::joinPath({dir.path(), "pid"});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&] {
    return runChild({"tree", pidFile}, {}, base::environment(), ctx);
  });
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    started = readFile(pidFile).find('\n') != std::string::npos;
  }
  CloseHandle(otherWrite);
  // With our write end closed, a pipe whose end leaked into the tree still has a writer.
  DWORD avail = 0;
  BOOL open = PeekNamedPipe(otherRead, nullptr, 0, nullptr, &avail, nullptr);
  DWORD why = GetLastError();
  ctx->cancel();
  run.wait();
  CloseHandle(otherRead);
  ASSERT_TRUE(started) << "the grandchild never started";
  EXPECT_FALSE(open) << "the other run's pipe end leaked into the child";
  EXPECT_EQ(why, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// Shown hidden, asked for explicitly: without STARTF_USESHOWWINDOW the child's first window
// would take the default show state, whatever wShowWindow says.
TEST(SpawnWindows, ChildIsToldToStartHidden) {
  auto r = runChild({"startup"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "show " + std::to_string(SW_HIDE));
}

TEST(SpawnWindows, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // Runs on several threads at once, each starting children while the others' pipe ends are
  // inheritable: every run still gets its own output whole and sees its end of stream.
  std::string input(64 * 1024, 'x');
  std::vector<std::thread> threads;
  std::vector<std::string> failures[4];
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A run normally takes milliseconds; the deadline turns a wait on another run into a
      // failure instead of a hang.
      for (int i = 0; i < 8 && failures[t].empty(); ++i) {
        auto ctx =
            base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
        auto r = runChild({"cat"}, input, base::environment(), ctx);
        if (r.exitCode != 0 || r.out != input || !r.status.ok()) {
          failures[t].push_back(r.status.ok() ? "output differs" : r.status.message);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

}  // namespace
}  // namespace claude
