#include "base/status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::Code;
using base::Result;
using base::Status;

// A Result holds a value or a failure, never neither: misuse stops the program instead of
// reading a value that is not there.
TEST(Result, RefusesMisuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> failed = Status::Error(Code::invalid, "no");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "no");
  EXPECT_DEATH((void)failed.value(), "");
  EXPECT_DEATH((void)failed->size(), "");
  EXPECT_DEATH(Result<int>{Status::Ok()}, "");

  Result<std::string> fine = std::string("yes");
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, "yes");
}

}  // namespace
