// The largest schema the system lets the helper pass to claude, run for real: just under
// Linux's 128 KiB for one argument it arrives whole, just over it nothing starts and the reply
// says why, where the start once failed with a bare "Argument list too long".
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_claude.h"
#include "programs.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

TEST(SchemaLimit, JustUnderArrivesWholeJustOverStartsNothing) {
  testutil::ServedHelper f;
  ASSERT_TRUE(f.start({"--claude", FAKE_CLAUDE}));
  const std::size_t oneArgument = 128 * 1024 - 1;  // without its closing NUL

  auto r = f.complete(testutil::bodyWithSchema(oneArgument + 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"error":"failed","message":"The schema is too large to pass to Claude Code on )"
            R"(this computer, by 1 byte."})"
            "\n");
  EXPECT_EQ(fake::Record::count(f.fakeDir), 0) << "the program was started";
  EXPECT_TRUE(!fs::exists(f.workdir) || fs::is_empty(f.workdir)) << "a prompt file was left";

  r = f.complete(testutil::bodyWithSchema(oneArgument));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("exit":0)"), std::string::npos) << r->body;
  auto rec = fake::Record::read(f.fakeDir, 0);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->argv.size(), 21u);
  EXPECT_EQ(rec->argv[7].size(), oneArgument);
}

}  // namespace
