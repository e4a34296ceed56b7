#include "claude/command_line.h"

#include <gtest/gtest.h>

#include "base/os.h"
#include "claude/contract.h"
#include "tests/command_line_split.h"

namespace claude {
namespace {

using testutil::splitCommandLine;

TEST(CommandLine, ArgumentsSurviveTheRoundTrip) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      "two words",
      "tab\there",
      "new\nline",
      "\"",
      "say \"hi\"",
      "\"\"",
      R"(C:\dir\file)",
      R"(C:\dir with space\)",
      R"(trailing\)",
      R"(trailing\\)",
      R"(back\"quote)",
      R"(back\\"quote)",
      R"(\\server\share\)",
      "%PATH%",
      "^&|<>()",
      R"(x"&echo hi)",
      "héllo wörld ✓ 😀",
      "  ",
  };
  for (const auto& a : cases) {
    auto argv = splitCommandLine(commandLine(R"(C:\bin\claude.exe)", {a, "next"}));
    ASSERT_EQ(argv.size(), 3u) << "argument [" << a << "]";
    EXPECT_EQ(argv[1], a);
    EXPECT_EQ(argv[2], "next") << "argument [" << a << "] ran into the next one";
  }
  // All at once, with empty ones side by side.
  auto argv = splitCommandLine(commandLine("p", cases));
  ASSERT_EQ(argv.size(), cases.size() + 1);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), cases);
}

TEST(CommandLine, PlainArgumentsAndProgramAreLeftAlone) {
  EXPECT_EQ(quoteArg(R"(C:\a\b)"), R"(C:\a\b)");
  EXPECT_EQ(quoteArg("--model=opus"), "--model=opus");
  EXPECT_EQ(quoteArg(""), "\"\"");
  // A program path in quotes takes no escapes, so a trailing backslash must stay single.
  EXPECT_EQ(commandLine(R"(C:\Program Files\x.exe)", {}), R"("C:\Program Files\x.exe")");
  EXPECT_EQ(splitCommandLine(commandLine(R"(C:\Program Files\x.exe)", {"a"}))[0],
            R"(C:\Program Files\x.exe)");
}

// cmd.exe runs a .cmd program's whole line and reads these in an unquoted program path as
// syntax: "&" ends the command, "^" escapes, "(" and ")" group, blanks and ",;=" split.
TEST(CommandLine, ProgramIsQuotedWhereCmdWouldReadItsCharactersAsSyntax) {
  const std::vector<std::string> programs = {
      R"(C:\Users\Tom&Jerry\AppData\Roaming\npm\claude.cmd)",
      R"(C:\a^b\claude.cmd)",
      R"(C:\Program Files (x86)\npm\claude.cmd)",
      R"(C:\x(1)\claude.cmd)",
      R"(C:\100%\claude.cmd)",
      R"(C:\wow!\claude.cmd)",
      R"(C:\a,b;c=d\claude.cmd)",
      R"(C:\a|b<c>d\claude.cmd)",
      "C:\\tab\there\\claude.cmd",
      R"(C:\Jürgen\claude.cmd)",
      "",
  };
  for (const auto& p : programs) {
    std::string line = commandLine(p, {"--version"});
    EXPECT_EQ(line, "\"" + p + "\" --version") << p;
    EXPECT_EQ(splitCommandLine(line), (std::vector<std::string>{p, "--version"}));
  }
  // Nothing in a plain path needs quotes; unquoted or not, it reads back the same.
  EXPECT_EQ(splitCommandLine(commandLine(R"(C:\bin\claude-2.1_x.exe)", {"a"}))[0],
            R"(C:\bin\claude-2.1_x.exe)");
}

// The length is counted without building the line: it must match the line exactly, in
// UTF-16 characters, quotes and doubled backslashes included.
TEST(CommandLine, LengthIsTheBuiltLinesInUTF16) {
  const std::vector<std::vector<std::string>> argLists = {
      {},
      {""},
      {"plain", "two words", "\"", R"(back\"quote)", R"(trailing\\)", R"(x\\"y\)"},
      {"héllo wörld", "✓", "😀 emoji takes two", ""},
      {std::string(40000, 'x')},
  };
  for (const auto& program :
       {std::string(R"(C:\bin\claude.exe)"), std::string(R"(C:\Tom&Jerry\ü\claude.cmd)")}) {
    for (const auto& args : argLists) {
      EXPECT_EQ(commandLineLength(program, args), base::toUTF16(commandLine(program, args)).size())
          << program << " with " << args.size() << " arguments";
    }
  }
}

std::vector<std::string> blockEntries(const std::u16string& block) {
  EXPECT_GE(block.size(), 2u);
  EXPECT_EQ(block.substr(block.size() - 2), std::u16string(2, u'\0')) << "block not ended";
  std::vector<std::string> out;
  size_t start = 0;
  while (start < block.size() && block[start] != u'\0') {
    size_t end = block.find(u'\0', start);
    out.push_back(base::fromUTF16(block.substr(start, end - start)));
    start = end + 1;
  }
  EXPECT_EQ(start, block.size() - 1) << "an empty entry ends the block early";
  return out;
}

TEST(EnvironmentBlock, LastOfCaseDuplicatesKeptInPlace) {
  auto got =
      blockEntries(environmentBlock({"Path=C:\\a", "zeta=1", "A0=x", "PATH=C:\\b", "a=y", "_u=1",
                                     "=C:=C:\\w", "Ünï=✓", "path=C:\\c", "SystemRoot=D:\\Win"},
                                    "C:\\Windows"));
  EXPECT_EQ(got, (std::vector<std::string>{"zeta=1", "A0=x", "a=y", "_u=1", "=C:=C:\\w", "Ünï=✓",
                                           "path=C:\\c", "SystemRoot=D:\\Win"}));
}

TEST(EnvironmentBlock, SystemRootAddedOnlyWhenMissing) {
  EXPECT_EQ(blockEntries(environmentBlock({"B=2", "A=1"}, "C:\\Windows")),
            (std::vector<std::string>{"B=2", "A=1", "SYSTEMROOT=C:\\Windows"}));
  EXPECT_EQ(blockEntries(environmentBlock({"systemroot=X"}, "C:\\Windows")),
            (std::vector<std::string>{"systemroot=X"}));
  // Nothing to write still gives a well-formed block; entries that would cut it short are
  // dropped.
  EXPECT_EQ(environmentBlock({}, ""), std::u16string(2, u'\0'));
  EXPECT_EQ(blockEntries(environmentBlock({"", std::string("X=a\0b", 5), "Y=1"}, "")),
            (std::vector<std::string>{"Y=1"}));
}

// Windows names have no case: a user's variant of a forced name written later must not win
// over the forced entry, and the child sees exactly one entry of that name.
TEST(EnvironmentBlock, ForcedEntriesAreTheOnlyOnesOfTheirNames) {
  const std::string traffic(forcedEnv[0].entry), memory(forcedEnv[1].entry);
  for (const auto& variant :
       {"claude_code_disable_nonessential_traffic=0", "Claude_Code_Disable_Nonessential_Traffic=0",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=0", "claude_code_disable_auto_memory=0",
        "Claude_Code_Disable_Auto_Memory=0", "CLAUDE_CODE_DISABLE_AUTO_MEMORY=0"}) {
    SCOPED_TRACE(variant);
    auto got =
        blockEntries(environmentBlock({traffic, memory, "A=1", variant, "claude_code_x=2"}, ""));
    EXPECT_EQ(got, (std::vector<std::string>{traffic, memory, "A=1", "claude_code_x=2"}));
  }
  // Without the forced entry the name is like any other.
  EXPECT_EQ(blockEntries(environmentBlock({"claude_code_disable_nonessential_traffic=0"}, "")),
            (std::vector<std::string>{"claude_code_disable_nonessential_traffic=0"}));
  EXPECT_EQ(blockEntries(environmentBlock({traffic, "claude_code_disable_auto_memory=0"}, "")),
            (std::vector<std::string>{traffic, "claude_code_disable_auto_memory=0"}));
}

}  // namespace
}  // namespace claude
