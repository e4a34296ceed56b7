/*
 * Checks both conversions against exact strings, ill-formed input included: a broken sequence must
 * give U+FFFD without swallowing the valid character after it.
 */
#include <gtest/gtest.h>

#include "base/os.h"

namespace base {
namespace {

TEST(UTF16, FromUTF8) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string want;
  };
  // E0 80 AF gives three replacements: 80 is below the A0 that E0 requires next, so E0 fails
  // alone, then 80 and AF each fail as lead bytes.
  const Case cases[] = {
      {"ascii and NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       u"\u00e9\u20ac\U0001F600"},
      {"lone continuation byte", "a\x80z", u"a\ufffdz"},
      {"truncated sequence keeps the next character", "\xe2\x82z", u"\ufffdz"},
      {"truncated at the end", "a\xf0\x9f\x98", u"a\ufffd"},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf", u"\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"invalid lead bytes", "\xff\xfe", u"\ufffd\ufffd"},
  };
  for (const Case& c : cases) EXPECT_EQ(toUTF16(c.in), c.want) << c.name;
}

TEST(UTF16, ToUTF8) {
  EXPECT_EQ(fromUTF16(u"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(fromUTF16(std::u16string(u"\xd800z", 2)), "\xef\xbf\xbdz");  // lone high surrogate
  EXPECT_EQ(fromUTF16(std::u16string(u"\xdc00", 1)), "\xef\xbf\xbd");    // lone low surrogate
  EXPECT_EQ(fromUTF16(std::u16string(u"\xd83d", 1)), "\xef\xbf\xbd");    // high at the end
}

}  // namespace
}  // namespace base
