#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/os.h"
#include "claude/run.h"
#include "fake_claude.h"
#include "procs_linux.h"
#include "programs.h"
#include "run_fixture.h"
#include "testutil.h"

namespace claude {
namespace {

using namespace std::chrono_literals;

using testutil::treeGoneSoon;

class RunLinux : public testutil::RunFixture {
 protected:
  // Runs the fake with `s` as its script, made to run until ended and to start a grandchild
  // and a descendant that leaves its process group, and cancels the run once that descendant
  // has started; none when it never started.
  std::optional<runResult> cancelTree(fake::Script s) {
    s.sleepBeforeMs = -1;
    s.grandchild = true;
    s.escapee = true;
    s.writeTo(dir);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    runResult r;
    std::thread t([&] { r = run(ctx, work, FAKE_CLAUDE, {"-p"}, "input"); });
    bool started = fake::Record::waitFor(dir, 0, "escapee_pid");
    ctx->cancel();
    t.join();
    if (!started) return std::nullopt;
    return r;
  }
};

TEST_F(RunLinux, CancelEndsTheWholeTree) {
  std::optional<runResult> r = cancelTree({});
  ASSERT_TRUE(r) << "the run's descendants did not start";

  // The grandchild holds both output pipes open: a runner that reads them to the end, or
  // ends only its child, would still be waiting.
  EXPECT_EQ(r->status.message, "context canceled");
  EXPECT_EQ(r->exitCode, 128 + SIGTERM);
  EXPECT_TRUE(treeGoneSoon(record()));
}

// An ended run is asked first: SIGTERM, and a program that ends by itself within the grace
// (here after 100 ms of cleaning up) gets nothing else; one that carries on is killed with its
// tree once the grace is over.
TEST_F(RunLinux, CancelSendsSigtermFirst) {
  struct Case {
    const char* name;
    fake::Script::OnTerm onTerm;
    std::int64_t exitCode;
  };
  for (const Case& c :
       {Case{"ends on SIGTERM", fake::Script::OnTerm::termEnds, 128 + SIGTERM},
        Case{"ignores SIGTERM", fake::Script::OnTerm::termIgnored, 128 + SIGKILL}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::optional<runResult> r = cancelTree({.onTerm = c.onTerm});
    ASSERT_TRUE(r) << "the run's descendants did not start";
    EXPECT_EQ(r->status.message, "context canceled");
    // Killed outright in its 100 ms of cleaning up, the first would report SIGKILL.
    EXPECT_EQ(r->exitCode, c.exitCode);
    fake::Record rec = record();
    // The fake and its grandchild, which shares its handlers and its record, each got SIGTERM
    // and no other signal it could see.
    EXPECT_FALSE(rec.signals.empty());
    for (int sig : rec.signals) EXPECT_EQ(sig, SIGTERM);
    EXPECT_TRUE(treeGoneSoon(rec));
  }
}

// A run ends with its child, with all the child wrote, even while descendants that left its
// process group hold the pipes; they end with it.
TEST_F(RunLinux, ChildExitEndsTheRunAndItsDescendants) {
  const std::string out = "{\"type\":\"result\",\"n\":1}\nlast words";
  fake::Script{
      .exitCode = 2, .stdoutText = out, .sleepAfterMs = 200, .grandchild = true, .escapee = true}
      .writeTo(dir);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  runResult r = run(ctx, work, FAKE_CLAUDE, {"-p"}, std::nullopt);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.status.message, "exit status 2");
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.resultLine, "{\"type\":\"result\",\"n\":1}");
  EXPECT_TRUE(treeGoneSoon(record()));
}

// The output's memory cannot be had: the run ends there, with its child killed and reaped.
TEST_F(RunLinux, NoMemoryForTheOutputEndsTheRun) {
#ifdef HELPER_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime reserves address space beyond any such limit";
#endif
  // One line that may be a result, longer than the memory left; the program then waits.
  fake::Script{
      .stdoutFirst = "{\"type\":\"result\",\"a\":\"", .sleepAfterMs = -1, .outBytes = 60 << 20}
      .writeTo(dir);
  std::string status = fake::readFile("/proc/self/status");
  long vmKiB = std::atol(status.c_str() + status.find("VmSize:") + 7);
  ASSERT_GT(vmKiB, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(vmKiB) * 1024 + (40 << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &low), 0);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  runResult r = run(ctx, work, FAKE_CLAUDE, {"-p"}, std::nullopt);
  ::setrlimit(RLIMIT_AS, &before);
  EXPECT_EQ(r.status.code, base::Code::outOfMemory);
  EXPECT_FALSE(ctx->done());
  EXPECT_EQ(r.status.message, "not enough memory for the program's output");
  EXPECT_EQ(r.exitCode, 128 + SIGKILL);
  fake::Record rec = fake::Record::read(dir).value();
  EXPECT_NE(::kill(static_cast<pid_t>(rec.pid), 0), 0);  // reaped, not a zombie
}

TEST_F(RunLinux, OnlyStandardStreamsReachTheChild) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // deliberately without close-on-exec
  fake::Script{}.writeTo(dir);
  runResult r = run(base::Context::Background(), work, FAKE_CLAUDE, {}, "x");
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(r.status.ok()) << r.status.message;
  fake::Record rec = fake::Record::read(dir).value();
  ASSERT_TRUE(rec.fds.has_value()) << "no descriptor list on this system";
  EXPECT_EQ(*rec.fds, (std::vector<int>{0, 1, 2}));
}

// Here nothing stands between the list and the child (Windows adds SYSTEMROOT).
TEST_F(RunLinux, EnvironmentIsExactlyTheBuiltList) {
  fake::ScopedEnv secret("anthropic_auth_token", "t");
  fake::Script{}.writeTo(dir);
  ASSERT_TRUE(run(base::Context::Background(), work, FAKE_CLAUDE, {}, {}).status.ok());
  EXPECT_EQ(fake::Record::read(dir).value().env, childEnv(base::environment()));
}

TEST_F(RunLinux, KilledBySignal) {
  runResult r =
      run(base::Context::Background(), work, "/bin/sh", {"-c", "echo x; kill -TERM $$"}, {});
  EXPECT_EQ(r.exitCode, 128 + SIGTERM);
  EXPECT_EQ(r.status.message, "signal: terminated");
  EXPECT_EQ(r.out, "x\n");
}

TEST_F(RunLinux, StartFailures) {
  std::string missing = base::joinPath({tmp.path(), "x", "claude.exe"});
  runResult r = run(base::Context::Background(), work, missing, {}, {});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.status.message, "fork/exec " + missing + ": No such file or directory");

  std::string notExec = base::joinPath({tmp.path(), "plain.exe"});
  std::ofstream(notExec) << "#!/bin/sh\n";
  r = run(base::Context::Background(), work, notExec, {}, {});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.status.message, "fork/exec " + notExec + ": Permission denied");

  // The work folder cannot be made (its parent is a file): the start fails on it.
  std::string blocked = base::joinPath({notExec, "work"});
  r = run(base::Context::Background(), blocked, FAKE_CLAUDE, {}, {});
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message.find(blocked), std::string::npos) << r.status.message;

  // The helper's own folder is gone: a relative path cannot be resolved, and is not tried in
  // the work folder, where it would name another file.
  std::filesystem::create_directories(work);
  std::filesystem::copy_file(FAKE_CLAUDE, base::joinPath({work, "claude.exe"}));
  std::string gone = base::joinPath({tmp.path(), "gone"});
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  r = run(base::Context::Background(), work, "claude.exe", {}, {});
  std::filesystem::current_path(before);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.status.message, "fork/exec claude.exe: the current folder cannot be determined");
  EXPECT_EQ(fake::Record::count(dir), 0);
}

TEST_F(RunLinux, WorkFolderCreatedPrivateAndUsed) {
  fake::Script{}.writeTo(dir);
  std::string nested = base::joinPath({tmp.path(), "a", "b"});
  runResult r = run(base::Context::Background(), nested, FAKE_CLAUDE, {}, {});
  ASSERT_TRUE(r.status.ok()) << r.status.message;
  struct stat st;
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fake::Record::read(dir).value().cwd, nested);
}

TEST_F(RunLinux, UnsafeWorkFolderRefused) {
  fake::Script{}.writeTo(dir);
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
  runResult r = run(base::Context::Background(), work, FAKE_CLAUDE, {}, {});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.status.message,
            "work folder " + work + " is not private: writable by group or others");
  EXPECT_EQ(fake::Record::count(dir), 0);
}

}  // namespace
}  // namespace claude

namespace claude {
namespace {

// What a program that links the library and starts a child of its own sees: run in a process
// of its own (this test binary again), where nothing turned the containment on.
constexpr const char* ownChildVar = "HELPER_TEST_OWN_CHILD";

TEST(SpawnLibrary, ProgramOfItsOwnKeepsItsChildAcrossARun) {
  if (std::getenv(ownChildVar) == nullptr) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    claude::childJob job = testutil::programJob(
        self, {"--gtest_filter=SpawnLibrary.ProgramOfItsOwnKeepsItsChildAcrossARun"},
        {std::string(ownChildVar) + "=1"});
    runResult r = testutil::runProgram(job);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  pid_t own = ::fork();
  ASSERT_GE(own, 0);
  if (own == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  childJob job;
  job.path = "/bin/true";
  job.cwd = "/";
  runResult r = spawn(base::Context::Background(), job);
  EXPECT_EQ(r.exitCode, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(own, &status, WNOHANG), 0) << "the program's own child was reaped";
  EXPECT_EQ(::kill(own, 0), 0) << "the program's own child was killed";
  ::kill(own, SIGKILL);
  ::waitpid(own, &status, 0);
}

}  // namespace
}  // namespace claude
