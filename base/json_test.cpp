/*
 * Checks the JSON writer by comparing its output with exact expected text, then the parse limits
 * and member name matching. Tables of cases drive the string, number and name tests, while the
 * sorting and depth tests parse a document and write it back. Number conversion by
 * testjson::numbersToDouble is a separate step between parsing and writing, so integers keep their
 * digits unless a test asks for it.
 */
#include "base/json.h"
#include "tests/json_numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace json = boost::json;

TEST(JSONWriter, Strings) {
  struct Case {
    std::string in, want;
  };
  // Each byte of a malformed UTF-8 sequence becomes its own U+FFFD: e2 82, cut short, gives two,
  // not one. Byte 7f passes through raw, while <, >, &, U+2028 and U+2029 are escaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"\xff", "\"\uFFFD\""},
      {"a\xe2\x82", "\"a\uFFFD\uFFFD\""},                    // truncated three-byte sequence
      {"\xc0\xaf", "\"\uFFFD\uFFFD\""},                      // overlong slash
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},            // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    base::appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << json::serialize(json::string(c.in));
    // The size told in advance is that of what is written.
    EXPECT_EQ(base::jsonStringSize(c.in), out.size())
        << "input " << json::serialize(json::string(c.in));
  }
}

TEST(JSONWriter, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  // Exponents start below 1e-6 and from 1e21 up, so 1e20 is written with all its digits.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour
  // ending in 2.
  const Case cases[] = {
      {1, "1"},
      {-0.0, "-0"},
      {0, "0"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {-2.5e-300, "-2.5e-300"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    base::appendJSONNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // Integers of our own replies stay integers; parsed events become doubles.
  json::value v = json::parse(R"({"big":9007199254740993,"neg":-3,"u":18446744073709551615})");
  EXPECT_EQ(base::toJSON(v), R"({"big":9007199254740993,"neg":-3,"u":18446744073709551615})");
  testjson::numbersToDouble(v);
  // As a double, u rounds up to 2^64, 18446744073709551616; the shortest digits that read back to
  // it are 18446744073709552, padded with zeros.
  EXPECT_EQ(base::toJSON(v), R"({"big":9007199254740992,"neg":-3,"u":18446744073709552000})");
}

TEST(JSONWriter, SortsKeysByBytesAtEveryDepth) {
  json::value v = json::parse(R"({"b":[{"z":1,"a":null}],"B":true,"a":{"é":1,"e":"x"},"":2})");
  // The empty key sorts first, then B (0x42) before a (0x61); é starts with byte 0xC3, so it
  // follows e.
  EXPECT_EQ(base::toJSON(v), R"({"":2,"B":true,"a":{"e":"x","é":1},"b":[{"a":null,"z":1}]})");
  EXPECT_EQ(base::toJSON(json::object{}), "{}");
  EXPECT_EQ(base::toJSON(json::array{}), "[]");
}

TEST(JSON, DeepValuesNeitherFailNorRecurse) {
  // 9,999 arrays and an object: the deepest value allowed.
  constexpr int depth = 9999;
  std::string text(depth, '[');
  text += "{\"a\":1}";
  text.append(depth, ']');
  std::string written;
  bool parsed = false;
  // On a thread of its own, as a request runs: writing and destroying must not recurse.
  std::thread t([&] {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec, {}, base::parseOptions());
    parsed = !ec;
    if (parsed) {
      testjson::numbersToDouble(v);
      base::appendJSON(written, v);
      base::destroyDeep(std::move(v));
    }
  });
  t.join();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(written, text);
  boost::system::error_code ec;
  // One more array makes 10,001 levels, which the parse options must refuse.
  std::string deeper = "[" + text + "]";
  json::parse(deeper, ec, {}, base::parseOptions());
  EXPECT_TRUE(ec);
}

TEST(JSON, MemberMatching) {
  struct Case {
    const char* member;
    const char* field;
    bool want;
  };
  // U+017F (long s) and U+212A (Kelvin sign) fold to s and k, although they take more bytes than
  // the letters they match.
  const Case cases[] = {
      {"system", "system", true},
      {"SYSTEM", "system", true},
      {"SyStEm", "system", true},
      {"\u017Fystem", "system", true},
      {"timeout_\u017F", "timeout_s", true},
      {"\u212Aey", "key", true},
      {"systems", "system", false},
      {"syste", "system", false},
      {"s\xffystem", "system", false},
      {"", "system", false},
      {"timeout-s", "timeout_s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::memberMatches(c.member, c.field), c.want) << c.member;
}
