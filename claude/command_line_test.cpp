#include "claude/command_line.h"

#include <gtest/gtest.h>

#include "base/os.h"

namespace claude {
namespace {

// Splits a command line the way CommandLineToArgvW does (and the C runtimes since 2008):
// the first token ends at the next quote or blank with no escapes; after it, 2n backslashes
// before a quote give n and toggle quoting, 2n+1 give n and a literal quote, "" inside quotes
// is a literal quote, other backslashes are literal.
std::vector<std::string> parseCommandLine(std::string_view line) {
  std::vector<std::string> argv;
  size_t i = 0;
  std::string first;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) first += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) first += line[i];
  }
  argv.push_back(first);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(n, '\\');
      if (i == line.size() || (!quoted && (line[i] == ' ' || line[i] == '\t'))) break;
      arg += line[i++];
    }
    argv.push_back(arg);
  }
  return argv;
}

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
    auto argv = parseCommandLine(commandLine(R"(C:\bin\claude.exe)", {a, "next"}));
    ASSERT_EQ(argv.size(), 3u) << "argument [" << a << "]";
    EXPECT_EQ(argv[1], a);
    EXPECT_EQ(argv[2], "next") << "argument [" << a << "] ran into the next one";
  }
  // All at once, with empty ones side by side.
  auto argv = parseCommandLine(commandLine("p", cases));
  ASSERT_EQ(argv.size(), cases.size() + 1);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), cases);
}

TEST(CommandLine, PlainArgumentsAndProgramAreLeftAlone) {
  EXPECT_EQ(quoteArg(R"(C:\a\b)"), R"(C:\a\b)");
  EXPECT_EQ(quoteArg("--model=opus"), "--model=opus");
  EXPECT_EQ(quoteArg(""), "\"\"");
  // A program path in quotes takes no escapes, so a trailing backslash must stay single.
  EXPECT_EQ(commandLine(R"(C:\Program Files\x.exe)", {}), R"("C:\Program Files\x.exe")");
  EXPECT_EQ(parseCommandLine(commandLine(R"(C:\Program Files\x.exe)", {"a"}))[0],
            R"(C:\Program Files\x.exe)");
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

}  // namespace
}  // namespace claude
