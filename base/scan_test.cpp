#include "base/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every byte value at each place of a 16-byte block and in the tail, against the rules
// written out one byte at a time.
TEST(Scan, EveryByteInEveryPlace) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n";
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain =
        b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
    const bool base64 = alphabet.find(static_cast<char>(c)) != std::string::npos;
    for (std::size_t at : {0, 1, 15, 16, 17, 31, 32, 40, 46}) {
      std::string s(47, 'A');
      s[at] = static_cast<char>(c);
      EXPECT_EQ(base::plainJSONRun(s), plain ? s.size() : at) << c << " at " << at;
      EXPECT_EQ(base::allBase64(s), base64) << c << " at " << at;
    }
  }
  EXPECT_EQ(base::plainJSONRun(""), 0u);
  EXPECT_TRUE(base::allBase64(""));
}

}  // namespace
