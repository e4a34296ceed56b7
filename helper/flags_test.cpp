// The command line read in process: where each value goes, and the words that make a line
// malformed. The usage text and the exit statuses are checked on the program itself.
#include "helper/flags.h"

#include <gtest/gtest.h>

namespace {

using helper::parseFlags;

TEST(Flags, NoArgumentsGiveTheDefaults) {
  auto p = parseFlags({});
  ASSERT_TRUE(p.ok() && !p->help);
  EXPECT_EQ(p->flags.port, helper::defaultPort());
  EXPECT_EQ(p->flags.claude, "");
  EXPECT_EQ(p->flags.parallel, 2);
  EXPECT_FALSE(p->flags.version);
  EXPECT_TRUE(p->flags.origin.values.empty());
}

TEST(Flags, EachValueGoesToItsOption) {
  auto p = parseFlags({"--port", "-1", "-claude=/opt/c laude", "--parallel=-3", "-origin",
                       "https://a.test/", "--origin=", "--version=false",
                       "-port=9223372036854775807", "--"});
  ASSERT_TRUE(p.ok() && !p->help) << p.message();
  EXPECT_EQ(p->flags.port, 9223372036854775807LL);  // the last occurrence wins
  EXPECT_EQ(p->flags.claude, "/opt/c laude");
  EXPECT_EQ(p->flags.parallel, -3);
  EXPECT_FALSE(p->flags.version);
  EXPECT_EQ(p->flags.origin.values, (std::vector<std::string>{"https://a.test/", ""}));
  EXPECT_EQ(p->flags.origin.String(), "https://a.test/,");

  EXPECT_TRUE(parseFlags({"-version"})->flags.version);
  EXPECT_TRUE(parseFlags({"--version=T"})->flags.version);
}

// Every argument is an option or an option's value; anything else is a fault, wherever it
// stands, and so is the first fault of any other kind.
TEST(Flags, MalformedLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--port", "47501", "help", "--port", "47502"}, "unexpected argument: help"},
      {{"help"}, "unexpected argument: help"},
      {{"-"}, "unexpected argument: -"},
      {{"-version", "true"}, "unexpected argument: true"},
      {{"--port=1", "--", "--port=2"}, "unexpected argument: --port=2"},
      {{"--", "--"}, "unexpected argument: --"},
      {{"x", "--nope"}, "unexpected argument: x"},
      {{"--nope", "x"}, "flag provided but not defined: -nope"},
      {{"-port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: parse error"},
      {{"--parallel", "+"}, "invalid value \"+\" for flag -parallel: parse error"},
      {{"--claude"}, "flag needs an argument: -claude"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = parseFlags(c.args);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().code, base::Code::invalid);
    EXPECT_EQ(p.message(), c.error);
  }
  auto help = parseFlags({"-h", "help"});
  EXPECT_TRUE(help.ok() && help->help);
  EXPECT_FALSE(parseFlags({"help", "-h"}).ok());
}

}  // namespace
