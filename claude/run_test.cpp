/*
 * Checks the environment that childEnv builds, then starts a scripted fake of claude through run
 * and compares the returned runResult with what the fake noted about itself. A script is written
 * to `dir`, the child works in `work`, and its record shows the arguments, folder, environment and
 * input that really reached it. Records are numbered in the order of the runs, so a test with
 * several runs in a row counts along, and a count of 0 shows that the fake never ran. Where a
 * message or exit code depends on the system, the checks are looser than an exact match.
 */
#include "claude/run.h"
#include "claude/output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/os.h"
#include "base/text.h"
#include "claude/contract.h"
#include "fake_claude.h"
#include "run_fixture.h"
#include "testsys.h"
#include "testutil.h"

namespace claude {
namespace {

// The name compared is what stands before the first "=": "ANTHROPIC_API_KEY==x" has a secret's
// name and goes, while "X=ANTHROPIC_API_KEY=1" is named X and stays. An entry without "=" is all
// name, so a bare secret or forced name is dropped too; the empty entry matches no name and is
// passed on.
TEST(ChildEnv, ForcedEntriesFirstSecretsDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> parent;
    // What must be left of `parent`, in its order; the two forced entries are put in front of it
    // below.
    std::vector<std::string> child;
  };
  // The expected lists are built from the same table that childEnv reads, so its two entries are
  // first pinned to literals; otherwise a wrong value in the table would pass every case.
  const std::string traffic(forcedEnv[0].entry), memory(forcedEnv[1].entry);
  EXPECT_EQ(traffic, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
  EXPECT_EQ(memory, "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1");
  const Case cases[] = {
      {"empty parent", {}, {}},
      {"order kept", {"B=2", "A=1", "PATH=/bin"}, {"B=2", "A=1", "PATH=/bin"}},
      {"secrets in any case",
       {"ANTHROPIC_API_KEY=k", "anthropic_api_key=k", "Anthropic_Auth_Token=t",
        "ANTHROPIC_AUTH_TOKEN=t", "KEEP=1"},
       {"KEEP=1"}},
      {"names that only start like a secret stay",
       {"ANTHROPIC_API_KEY_2=x", "ANTHROPIC_API=y", "ANTHROPIC_BASE_URL=z"},
       {"ANTHROPIC_API_KEY_2=x", "ANTHROPIC_API=y", "ANTHROPIC_BASE_URL=z"}},
      {"forced names replaced, other cases kept (Windows' block drops those)",
       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=0", "claude_code_disable_nonessential_traffic=0",
        "CLAUDE_CODE_DISABLE_AUTO_MEMORY=0", "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1",
        "Claude_Code_Disable_Auto_Memory=0"},
       {"claude_code_disable_nonessential_traffic=0", "Claude_Code_Disable_Auto_Memory=0"}},
      {"entries without =",
       {"ANTHROPIC_API_KEY", "anthropic_auth_token", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
        "CLAUDE_CODE_DISABLE_AUTO_MEMORY", "LONELY", ""},
       {"LONELY", ""}},
      {"value may hold = and a secret's name",
       {"X=ANTHROPIC_API_KEY=1", "ANTHROPIC_API_KEY==x"},
       {"X=ANTHROPIC_API_KEY=1"}},
  };
  for (const Case& c : cases) {
    // Comparing whole vectors also checks the order and that nothing is doubled: for an empty
    // parent exactly the two forced entries remain.
    std::vector<std::string> want = {traffic, memory};
    want.insert(want.end(), c.child.begin(), c.child.end());
    EXPECT_EQ(childEnv(c.parent), want) << c.name;
  }
}

using RunTest = testutil::RunFixture;

TEST_F(RunTest, ExitCodeOutputsAndError) {
  struct Case {
    int code;
    // None for exit status 0, where the status must be ok and its message empty.
    std::optional<std::string> error;
  };
  for (const Case& c :
       {Case{0, std::nullopt}, Case{3, "exit status 3"}, Case{255, "exit status 255"}}) {
    runResult r = go({.exitCode = c.code,
                      .stdoutText = "out\n{\"type\":\"result\"}\n",
                      .stderrText = std::string("e\0rr", 4)});
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.status.ok(), !c.error);
    EXPECT_EQ(r.status.message, c.error.value_or(""));
    EXPECT_EQ(r.out, "out\n{\"type\":\"result\"}\n");
    // The length 4 is given because a string made from the literal alone would end at the zero
    // byte, as "e"; standard error must come back by count, not as a C string.
    EXPECT_EQ(r.err, std::string("e\0rr", 4));
  }
}

// run takes the parent's entries from this process's own environment, so the scoped variables must
// be set before the run and stay alive until it is over. The arguments are ones that a joined and
// re-split command line easily loses or changes: empty ones, a space, quotes and letters outside
// ASCII.
TEST_F(RunTest, ChildSeesArgumentsFolderAndEnvironment) {
  fake::ScopedEnv secret("ANTHROPIC_API_KEY", "sk-secret");
  fake::ScopedEnv lower("anthropic_api_key", "sk-lower");
  fake::ScopedEnv token("ANTHROPIC_AUTH_TOKEN", "tok");
  fake::ScopedEnv traffic("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "0");
  fake::ScopedEnv memory("CLAUDE_CODE_DISABLE_AUTO_MEMORY", "0");
  // On Windows the same variable as the one above; here another one, which the child keeps.
  fake::ScopedEnv memoryLower("claude_code_disable_auto_memory", "0");
  fake::ScopedEnv other("RUN_TEST_MARK", "kept");
  std::string prompt = base::joinPath({tmp.path(), "prompt-1.txt"});
  fake::writeFile(prompt, "be brief");
  const std::vector<std::string> args = {
      "-p", "", "a b", "\"q\"", "", "ünï", "--system-prompt-file", prompt};
  runResult r = go({}, std::nullopt, args);
  ASSERT_TRUE(r.status.ok()) << r.status.message;

  fake::Record rec = record();
  EXPECT_EQ(rec.argv, args);
  EXPECT_TRUE(rec.promptExisted);
  EXPECT_EQ(rec.prompt, "be brief");
  // Asks whether both paths name the same folder, not whether they are spelled alike, so a
  // symbolic link in the temporary path does not matter.
  EXPECT_TRUE(std::filesystem::equivalent(rec.cwd, work));
  // Must stop the test here when it fails, as the next two lines index the list.
  ASSERT_GE(rec.env.size(), 2u);
  EXPECT_EQ(rec.env[0], forcedEnv[0].entry);
  EXPECT_EQ(rec.env[1], forcedEnv[1].entry);
  // Exactly one entry of each forced name, with its value 1: of the name as written, and on
  // Windows, where names have no case, of any variant of it.
  for (const forcedVar& f : forcedEnv) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> same;
    for (const std::string& e : rec.env) {
      std::string_view name = std::string_view(e).substr(0, e.find('='));
      if (testsys::isWindows() ? base::equalFoldASCII(name, f.name) : name == f.name) {
        same.push_back(e);
      }
    }
    // One comparison covers both count and value: a leftover "=0" from the parent would make a
    // second element, and a missing forced entry an empty list.
    EXPECT_EQ(same, std::vector<std::string>{std::string(f.entry)});
  }
  for (const std::string& e : rec.env) {
    std::string name = e.substr(0, e.find('='));
    for (const char* secret : {"ANTHROPIC_API_KEY", "anthropic_api_key", "ANTHROPIC_AUTH_TOKEN"}) {
      EXPECT_NE(name, secret);
    }
  }
  EXPECT_EQ(rec.getEnv("RUN_TEST_MARK"), "kept");
}

// No input and empty input must look the same to the child: an end of input at once. A standard
// input left open would instead keep the echoing child waiting.
TEST_F(RunTest, StandardInput) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::string seen;
  };
  const Case cases[] = {
      {"none: end of input at once", std::nullopt, ""},
      {"empty", std::string(), ""},
      {"bytes exactly, no line feed added", std::string("{\"a\":1}\n\0\xff", 10),
       std::string("{\"a\":1}\n\0\xff", 10)},
  };
  int n = 0;
  for (const Case& c : cases) {
    runResult r = go({.echoStdin = true}, c.input);
    EXPECT_TRUE(r.status.ok()) << r.status.message << c.name;
    EXPECT_EQ(r.out, c.seen) << c.name;
    // The runs share one folder, so the record's number must go up once with each run: 0, 1, 2 for
    // the three cases.
    EXPECT_EQ(record(n++).stdinData, c.seen) << c.name;
  }
}

TEST_F(RunTest, MissingProgramNeverStarts) {
  std::string missing = base::joinPath({tmp.path(), "nowhere", "claude.exe"});
  runResult r = run(base::Context::Background(), work, missing, {"--version"}, std::nullopt);
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_FALSE(r.status.ok());
  // The reason's wording is the system's own, so just the path is looked for in the message.
  EXPECT_NE(r.status.message.find(missing), std::string::npos) << r.status.message;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(RunTest, EndedContextStartsNothing) {
  fake::Script{}.writeTo(dir);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->cancel();
  runResult r = run(ctx, work, FAKE_CLAUDE, {}, "input");
  // -1 tells a run that never started from one that was started and then ended, which would report
  // 0 or more.
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.status.message, "context canceled");
  EXPECT_EQ(fake::Record::count(dir), 0);
}

TEST_F(RunTest, DeadlineKillsTheProgram) {
  fake::Script{.sleepBeforeMs = -1}.writeTo(dir);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  runResult r = run(ctx, work, FAKE_CLAUDE, {}, "input");
  // The code depends on how the system ends a program (on Linux 128 plus the signal's number), so
  // the check is just that it did start.
  EXPECT_GE(r.exitCode, 0);
  EXPECT_EQ(r.status.message, "context deadline exceeded");
}

// The relative path is the one find checked from the helper's folder; the child starts
// elsewhere, in the work folder.
TEST_F(RunTest, RelativePathTakenFromOwnFolder) {
  fake::Script{.stdoutText = "ran"}.writeTo(dir);
  std::filesystem::path fakePath(FAKE_CLAUDE);
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(fakePath.parent_path());
  runResult r = run(base::Context::Background(), work, fakePath.filename().string(), {}, {});
  // The current folder belongs to the whole process, so it is put back right after the run, before
  // the checks and the tests that follow.
  std::filesystem::current_path(before);
  EXPECT_TRUE(r.status.ok()) << r.status.message;
  EXPECT_EQ(r.out, "ran");
}

// Outputs written before the input is read, one chunk of each in turn: feeding the input
// first, or draining one output before the other, deadlocks.
// Both outputs are read to their ends while the input goes in; of each, its end is kept.
TEST_F(RunTest, LargeInputAndOutputsAtOnce) {
  constexpr std::size_t size = 32 << 20;
  std::string input = fake::pattern(size);
  // Standard output gets the pattern and then the echoed input. The changed byte, 100 from the end
  // and so within the 65536 that are kept, tells the input's tail from the pattern's.
  input[size - 100] = '!';
  runResult r = go({.outBytes = size, .errBytes = size + 7, .echoStdin = true}, input);
  EXPECT_TRUE(r.status.ok()) << r.status.message;
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 64 KiB.
  EXPECT_TRUE(r.out == input.substr(size - keptTailBytes));
  EXPECT_TRUE(r.err == fake::pattern(size + 7).substr(size + 7 - keptTailBytes));
}

// A child that exits without reading its input is not an error, and the helper survives the
// closed pipe.
TEST_F(RunTest, ChildThatIgnoresItsInput) {
  // 8 MiB is far more than a pipe holds by default, so input is still waiting to be written when
  // the child exits and the write meets a closed pipe.
  runResult r = go({.stdoutText = "done", .readStdin = false}, std::string(8 << 20, 'x'));
  EXPECT_TRUE(r.status.ok()) << r.status.message;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "done");
}

// Health checks run the program twice with different arguments and one script folder.
TEST_F(RunTest, ProbesFollowTheirOwnScripts) {
  fake::Script{.stdoutText = "2.1.0 (Claude Code)\n"}.writeTo(dir, fake::versionMode);
  fake::Script{.exitCode = 1, .stdoutText = "{\"loggedIn\":false}"}.writeTo(dir, fake::authMode);
  auto ctx = base::Context::Background();
  runResult v = run(ctx, work, FAKE_CLAUDE, {"--version"}, std::nullopt);
  runResult a = run(ctx, work, FAKE_CLAUDE, {"auth", "status", "--json"}, std::nullopt);
  EXPECT_EQ(v.out, "2.1.0 (Claude Code)\n");
  EXPECT_TRUE(v.status.ok()) << v.status.message;
  EXPECT_EQ(a.out, "{\"loggedIn\":false}");
  // A failing exit status does not cost the output: the answer above is complete although the
  // program ended with 1.
  EXPECT_EQ(a.status.message, "exit status 1");
  EXPECT_EQ(record(0).mode, fake::versionMode);
  EXPECT_EQ(record(1).mode, fake::authMode);
}

// Runs at once keep to their own pipes: an inherited write end would hold another run's
// output open, or mix outputs.
TEST_F(RunTest, ConcurrentRunsKeepTheirOwnStreams) {
  fake::Script{.sleepAfterMs = 20, .echoStdin = true}.writeTo(dir);
  constexpr int n = 8;
  runResult results[n];
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // `i` is copied because the loop goes on changing it while the thread starts. Each thread
    // writes its own element of `results`, and these are read after the joins, so no lock is
    // needed.
    threads.emplace_back([&, i] {
      results[i] =
          run(base::Context::Background(), work, FAKE_CLAUDE, {}, "run " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(results[i].status.ok()) << results[i].status.message;
    EXPECT_EQ(results[i].out, "run " + std::to_string(i));
  }
  // Which run gets which record number is not fixed here, so the records are counted and not
  // matched to their runs.
  EXPECT_EQ(fake::Record::count(dir), n);
}

}  // namespace
}  // namespace claude
