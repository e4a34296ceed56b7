#include "base/text.h"

#include <gtest/gtest.h>

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00A0\u3000x\u2028\u0085", "x"},
      {"\u2003\u200Ax\u202F\u205F\u1680", "x"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not white space
      {"x\xC2", "x\xC2"},      // a cut sequence is kept
      {"\xA0x", "\xA0x"},      // a lone continuation byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(base::trimSpace(c.in), c.want) << c.in;
}
