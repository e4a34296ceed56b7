#include "helper/result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "claude/output.h"

namespace {

// The event a run that wrote `output` reports: the line it kept, then the event of that line.
std::optional<boost::json::object> lastResult(std::string_view output,
                                              std::size_t maxLine = claude::maxLineBytes,
                                              std::size_t maxValues = claude::maxEventValues) {
  return std::move(helper::lastResult(claude::lastResultLine(output, maxLine, maxValues)).value());
}

// The kept event in member order, doubles in exponent form ("3E0"), or "none".
std::string shown(const std::optional<boost::json::object>& o) {
  return o ? boost::json::serialize(*o) : "none";
}

}  // namespace

TEST(LastResult, PicksTheLastResultLine) {
  struct Case {
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"", "none"},
      {"\n\n", "none"},
      {R"({"type":"system"})"
       "\n"
       R"({"type":"result","n":1})"
       "\n"
       R"({"type":"result","n":2})"
       "\n"
       R"({"type":"assistant"})"
       "\n",
       R"({"type":"result","n":2E0})"},
      // Lines that are not objects, or not whole JSON, are passed over.
      {R"({"type":"result","n":1})"
       "\n"
       R"({"type":"result","n": )"
       "\n"
       R"({"type":"result"} {})"
       "\n"
       R"(["type","result"])"
       "\n"
       R"(x{"type":"result"})"
       "\n",
       R"({"type":"result","n":1E0})"},
      // Only a top-level "type" that is the string "result" counts; of two, the later.
      {R"({"type":1})", "none"},
      {R"({"type":["result"]})", "none"},
      {R"({"type":{"type":"result"}})", "none"},
      {R"({"a":{"type":"result"}})", "none"},
      {R"({"type":"Result"})", "none"},
      {R"({"type":"results"})", "none"},
      {R"({"Type":"result"})", "none"},
      {R"({"type":"result","type":"x"})", "none"},
      {R"({"type":"x","type":"result"})", R"({"type":"result"})"},
      {R"({"typ\u0065":"\u0072esult"})", R"({"type":"result"})"},
      // Line ends, white space, and a last line without a line feed.
      {" \t\u00a0{\"type\":\"result\",\"a\":\"b\"}  \r\n", R"({"type":"result","a":"b"})"},
      {"{\"type\":\"result\"}\r\n{\"type\":\"x\"}\r\n{\"type\":\"result\",\"n\":3}",
       R"({"type":"result","n":3E0})"},
      {"{\"type\":\"result\",\r\"n\":3}\r", R"({"type":"result","n":3E0})"},
      // Values as parsed: numbers become doubles, a lone surrogate is U+FFFD, bad bytes stay.
      {R"({"type":"result","i":7,"u":18446744073709551615,"d":[1.5,{"x":-2}]})",
       R"({"type":"result","i":7E0,"u":1.8446744073709552E19,"d":[1.5E0,{"x":-2E0}]})"},
      {"{\"type\":\"result\",\"s\":\"a\\ud800\xff\"}",
       "{\"type\":\"result\",\"s\":\"a\uFFFD\xff\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(lastResult(c.output)), c.want) << c.output;
    // Output comes in pieces of any size, cut anywhere: inside a line end, a wide space, a
    // number.
    for (std::size_t size : {1, 2, 3, 5}) {
      claude::resultLines lines;
      for (std::size_t i = 0; i < c.output.size(); i += size) {
        ASSERT_TRUE(lines.add(std::string_view(c.output).substr(i, size)));
      }
      ASSERT_TRUE(lines.finish());
      EXPECT_EQ(shown(helper::lastResult(lines.take()).value()), c.want)
          << c.output << " by " << size;
    }
  }
}

TEST(LastResult, StopsAtALineLongerThanTheLimit) {
  const std::string first = R"({"type":"result","n":1})";
  const std::string second = R"({"type":"result","n":2})";
  const std::string atLimit = R"({"type":"result","n":3})" + std::string(8, ' ');
  const std::size_t limit = atLimit.size();
  EXPECT_EQ(shown(lastResult(first + "\n" + atLimit + "\n", limit)),
            R"({"type":"result","n":3E0})");
  EXPECT_EQ(shown(lastResult(first + "\n" + atLimit + " \n" + second + "\n", limit)),
            R"({"type":"result","n":1E0})");
  EXPECT_EQ(shown(lastResult(first + "\n" + std::string(limit + 1, 'x'), limit)),
            R"({"type":"result","n":1E0})");
  EXPECT_EQ(shown(lastResult(std::string(limit + 1, ' ') + "\n" + second, limit)), "none");
}

// The bound of what an event takes once written back holds for its escaped form: a line of "<"
// is six times as large in the reply, and past the bound it is taken like a line over the
// length limit.
TEST(LastResult, StopsAtAResultWhoseWrittenFormIsPastTheBound) {
  const std::string first = R"({"type":"result","n":1})"
                            "\n";
  auto line = [](const std::string& text) { return R"({"type":"result","t":")" + text + "\"}\n"; };
  auto kept = [&](const std::string& output) {
    return shown(helper::lastResult(claude::lastResultLine(output, claude::maxLineBytes,
                                                           claude::maxEventValues, 1000))
                     .value());
  };
  EXPECT_EQ(kept(first + line(std::string(900, 'a'))),
            R"({"type":"result","t":")" + std::string(900, 'a') + "\"}");
  EXPECT_EQ(kept(first + line(std::string(200, '<'))), R"({"type":"result","n":1E0})");
  EXPECT_EQ(kept(first + line(std::string(400, '\xff'))), R"({"type":"result","n":1E0})");
  // Numbers as the reply writes them: 1e20 takes 21 bytes there.
  std::string numbers = R"({"type":"result","a":[1e20)";
  for (int i = 0; i < 60; ++i) numbers += ",1e20";
  EXPECT_EQ(kept(first + numbers + "]}\n"), R"({"type":"result","n":1E0})");
}

// An event of more values than the bound costs too much to keep and write again: it is taken
// like a line over the length limit, so reading stops there.
TEST(LastResult, StopsAtAResultOfMoreValuesThanTheBound) {
  const std::string first = R"({"type":"result","n":1})"
                            "\n";
  const std::string last = R"({"type":"result","n":3})";
  // Five values each: the object, the type, the array and two numbers (or one of each kind).
  const std::string five = R"({"type":"result","a":[0,0]})";
  const std::string six = R"({"type":"result","a":[0,null,true]})";
  EXPECT_EQ(shown(lastResult(first + five, claude::maxLineBytes, 5)),
            R"({"type":"result","a":[0E0,0E0]})");
  EXPECT_EQ(shown(lastResult(first + six + "\n" + last, claude::maxLineBytes, 5)),
            R"({"type":"result","n":1E0})");
  EXPECT_EQ(shown(lastResult(first +
                                 R"({"type":"x","a":[0,0,0,0,0]})"
                                 "\n" +
                                 last,
                             claude::maxLineBytes, 5)),
            R"({"type":"result","n":3E0})");
  // At the real bound: a line of a million and more tiny values.
  std::string many = R"({"type":"result","a":[0)";
  for (std::size_t i = 1; i < claude::maxEventValues; ++i) many += ",0";
  EXPECT_EQ(shown(lastResult(first + many + "]}\n" + last)), R"({"type":"result","n":1E0})");
}

TEST(LastResult, DeepLinesAreReadToTheDepthLimit) {
  auto line = [](std::size_t depth) {
    return R"({"type":"result","d":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  auto kept = lastResult(line(10000) + "\n");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->at("d").is_array());
  base::destroyDeep(boost::json::value(std::move(*kept)));
  EXPECT_EQ(shown(lastResult(line(10001))), "none");
}

// With a sink, each line that is a JSON object goes to it parsed, once, whatever the pieces
// the output comes in; other lines do not; one past the limit is heard of as skipped; the
// result line is kept beside; each read ends with `end`.
TEST(LineSink, HearsEachObjectLineOnceBesideTheResult) {
  const std::string output =
      "{\"type\":\"system\",\"n\":1}\n"
      "not json\n"
      "  [1,2]\n"
      "{\"a\":-\n"  // cut short inside a number
      "{\"type\":\"stream_event\",\"pad\":\"" +
      std::string(40, 'x') +
      "\"}\n"
      // Past the limit only with the white space after it, in whatever pieces it comes.
      "{\"type\":\"at\",\"pad\":\"" +
      std::string(18, 'y') +
      "\"}  \r\n"
      "\t{\"type\":\"result\",\"n\":5} \r\n"
      "{\"type\":\"x\",\"n\":2.5}";
  const std::vector<std::string> want = {R"({"type":"system","n":1E0})", "skipped", "skipped",
                                         R"({"type":"result","n":5E0})",
                                         R"({"type":"x","n":2.5E0})"};
  for (std::size_t size : {1, 3, 7, 1000}) {
    SCOPED_TRACE(size);
    for (bool toSink : {true, false}) {
      std::vector<std::string> heard;
      int ends = 0;
      claude::LineSink sink;
      sink.limit = 40;
      sink.fn = [&](const boost::json::object* e) {
        heard.push_back(e ? boost::json::serialize(*e) : "skipped");
      };
      sink.end = [&] { ++ends; };
      claude::resultLines lines(&sink);
      int reads = 0;
      for (std::size_t i = 0; i < output.size(); i += size, ++reads) {
        ASSERT_TRUE(lines.add(std::string_view(output).substr(i, size)));
      }
      ASSERT_TRUE(lines.finish(toSink));
      // A run that was ended hands on no unended last line.
      std::vector<std::string> expected(want.begin(), want.end() - (toSink ? 0 : 1));
      EXPECT_EQ(heard, expected);
      EXPECT_EQ(ends, reads + (toSink ? 1 : 0));
      EXPECT_EQ(lines.take(), R"({"type":"result","n":5})");
    }
  }
}

TEST(Tail, CutsByBytesFromTheEnd) {
  EXPECT_EQ(helper::tail("", 3), "");
  EXPECT_EQ(helper::tail("abc", 3), "abc");
  EXPECT_EQ(helper::tail("abcdef", 3), "def");
  EXPECT_EQ(helper::tail("x\u00e9", 1), "\xa9");  // may cut a character
  EXPECT_EQ(helper::tail("abc", 0), "");
}

TEST(OutputTail, StandardErrorThenStandardOutput) {
  struct Case {
    std::size_t err, out;
    std::size_t wantErr, wantOut;  // bytes of each kept, from their ends
  };
  const Case cases[] = {
      {0, 0, 0, 0},          {10, 20, 10, 20},   {1000, 500, 1000, 500}, {1000, 1000, 500, 1000},
      {3000, 1499, 1, 1499}, {1, 1500, 0, 1500}, {0, 4000, 0, 1500},
  };
  for (const auto& c : cases) {
    std::string err, out;
    for (std::size_t i = 0; i < c.err; ++i) err += char('a' + i % 26);
    for (std::size_t i = 0; i < c.out; ++i) out += char('0' + i % 10);
    std::string want = err.substr(c.err - c.wantErr) + out.substr(c.out - c.wantOut);
    EXPECT_EQ(helper::outputTail(err, out), want) << c.err << "+" << c.out;
  }
}

// Found by fuzzing: Boost's own number conversion missed the nearest double by one unit in
// the last place for some inputs; the event's numbers must come through as written.
TEST(LastResult, NumbersAreTheNearestDoubles) {
  for (std::string text : {"7.291092638219601e-304", "0.1", "123456789012345678901234567890", "-0",
                           "18446744073709551615", "9007199254740993", "1e-400"}) {
    SCOPED_TRACE(text);
    auto r = lastResult(R"({"type":"result","n":)" + text + "}");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->at("n").is_double());
    double want = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(r->at("n").get_double(), want);
    EXPECT_EQ(std::signbit(r->at("n").get_double()), std::signbit(want));
  }
}

// A number beyond the double range has no value to pass on: its line does not parse, and the
// result before it stands.
TEST(LastResult, NumberBeyondTheDoubleRangeSkipsItsLine) {
  const std::string before = R"({"type":"result","n":1})"
                             "\n";
  for (std::string text :
       {std::string("1e400"), std::string("-1e400"), "1" + std::string(400, '0')}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shown(lastResult(before + R"({"type":"result","x":[)" + text + "]}")),
              R"({"type":"result","n":1E0})");
  }
}
