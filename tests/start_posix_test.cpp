// The helper program's start-up in odd POSIX surroundings: standard error a pipe nobody reads,
// a relative temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fake_claude.h"
#include "programs.h"
#include "testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts the helper on `port` with its standard error on a pipe whose read end is closed.
pid_t startWithBrokenStderr(unsigned short port, const std::string& tmp) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  ::close(p[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::string portText = std::to_string(port);
  std::vector<std::string> env = {"TMPDIR=" + tmp, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(HELPER_BIN), const_cast<char*>("--port"), portText.data(),
                  nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, HELPER_BIN, &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  return pid;
}

// Its first log line meets a pipe nobody reads: the write fails, and the helper listens all
// the same; a second copy on the same port still ends quietly.
TEST(StartPosix, StandardErrorOnABrokenPipe) {
  testutil::HelperFolders f;
  unsigned short port = testutil::freePort();
  pid_t first = startWithBrokenStderr(port, f.tmp);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(testutil::waitForPort(port));
  auto res = testutil::request(
      port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  pid_t second = startWithBrokenStderr(port, f.tmp);
  ASSERT_GT(second, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ::kill(first, SIGTERM);
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// TMPDIR names a folder relative to where the helper started; runs start in the work folder,
// and still find their prompt file.
TEST(StartPosix, RelativeTemporaryFolder) {
  testutil::HelperFolders f;
  fs::create_directories(fs::path(f.dir.path()) / "reltmp");
  unsigned short port = testutil::freePort();
  claude::childJob job =
      testutil::programJob(HELPER_BIN, {"--port", std::to_string(port), "--claude", FAKE_CLAUDE},
                           {"TMPDIR=reltmp", std::string(fake::dirVar) + "=" + f.fakeDir});
  job.cwd = f.dir.path();
  testutil::Background helper(std::move(job));
  ASSERT_TRUE(testutil::waitForPort(port));
  const std::string body =
      R"({"system":"be brief","content":[{"type":"text","text":"t"}],"schema":{},"model":"m"})";
  auto res = testutil::request(
      port, "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto rec = fake::Record::read(f.fakeDir, 0);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->promptExisted);
  EXPECT_EQ(rec->prompt, "be brief");
}

// `ulimit -s 512` gives new threads 512 KiB of stack unless the program says otherwise: a schema
// and a result event nested near the parser's depth bound are still read and written.
TEST(StartPosix, SmallStackLimitOfTheEnvironment) {
  testutil::HelperFolders f;
  auto deep = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "[" : R"({"a":)";
    s += "1";
    for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "]" : "}";
    return s;
  };
  fake::Script{.stdoutText = R"({"type":"result","d":)" + deep(9995) + "}\n"}.writeTo(f.fakeDir);
  unsigned short port = testutil::freePort();
  testutil::Background helper(testutil::programJob(
      "/usr/bin/prlimit",
      {"--stack=524288", "--", HELPER_BIN, "--port", std::to_string(port), "--claude", FAKE_CLAUDE},
      {"TMPDIR=" + f.tmp, std::string(fake::dirVar) + "=" + f.fakeDir}));
  ASSERT_TRUE(testutil::waitForPort(port));
  const std::string body = R"({"system":"s","content":[{"type":"text","text":"t"}],"schema":)" +
                           deep(9990) + R"(,"model":"m"})";
  auto res = testutil::request(
      port, "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(res) << helper.stop().err;
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(R"("exit":0)"), std::string::npos) << res->body.substr(0, 300);
  EXPECT_NE(res->body.find(R"("result":{"d":{"a":[)"), std::string::npos)
      << res->body.substr(0, 300);
  EXPECT_FALSE(helper.exited(std::chrono::milliseconds(0)));
}

}  // namespace
