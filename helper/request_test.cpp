/*
 * Holds decodeRequest and checkRequest to their exact results and error texts, mostly through
 * tables of cases run in a loop. The decoding tests go from body text to a Request or to the first
 * error reported. The checking tests mostly start from a request built by hand that passes, change
 * one thing and compare the message or the blocks. The last two tests run both steps on one body,
 * in the order a completion needs: decode, then check the decoded request while it is alive.
 * Messages are compared word for word, so a change of wording has to be made here too.
 */
#include "helper/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using helper::block;
using helper::checkRequest;
using helper::decodeRequest;
using helper::Request;

namespace {

// The decoding's or the check's error text; none when it passed.
template <class T>
std::optional<std::string> errorOf(const base::Result<T>& r) {
  // An optional keeps "passed" apart from an error with some text, so a test can compare with
  // std::nullopt, or use value_or to turn an unexpected pass into a plain mismatch.
  return r.ok() ? std::nullopt : std::optional(r.message());
}

// The result is `depth` levels deep when `inner` is empty or a scalar: nested(2, "1") is [[1]].
// The depth tests count on this to hit the limit exactly.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// A request that passes every check; cases change one thing.
Request validRequest() {
  // Built without decodeRequest, so `body` stays null. Effort and TimeoutS are left unset, which
  // means a passing check has to fill in both.
  Request r;
  r.System = "You sort pictures.";
  r.Content = {R"({"type":"text","text":"hi"})"};
  r.Schema = "{}";
  r.Model = "claude-sonnet-4-5";
  return r;
}

// The arguments are pasted in as they are: escapes in `data` must already be written as JSON, and
// `extra` must end with a comma, as in "text":"t", because the source member follows it directly.
std::string imagePart(std::string_view media, std::string_view data, std::string_view extra = "") {
  return R"({"type":"image",)" + std::string(extra) +
         R"("source":{"type":"base64","media_type":")" + std::string(media) + R"(","data":")" +
         std::string(data) + R"("}})";
}

}  // namespace

// Each body must be refused with exactly this message. The rows also fix which error wins when a
// body has more than one thing wrong with it.
TEST(DecodeRequest, Refusals) {
  struct Case {
    std::string body;
    bool tooLarge;
    std::string want;
  };
  const std::string tooLarge(helper::bodyTooLargeText);
  const Case cases[] = {
      {"", false, "unexpected end of input"},
      {" \r\n\t", false, "unexpected end of input"},
      {R"({"system":"a")", false, "unexpected end of input"},
      {R"({"system":"a)", false, "unexpected end of input"},
      {R"({"system":"a")", true, tooLarge},
      {R"({"content":[{"type":"te)", true, tooLarge},
      {R"({"timeout_s":12)", true, tooLarge},
      {R"({"schema":tr)", true, tooLarge},
      {R"({"system":"\u00)", true, tooLarge},
      {R"({"system":"a",})", false, "syntax error at offset 14"},
      {R"({"system" "a"})", false, "syntax error at offset 10"},
      {R"({"schema":{"a":]}})", false, "syntax error at offset 15"},
      {R"({"content":[1 2]})", false, "syntax error at offset 14"},
      {R"({"schema":{"a":"\udc00",]}})", false, "syntax error at offset 24"},
      {R"({system:"a"})", false, "syntax error at offset 1"},
      {R"({"system":"a"])", false, "syntax error at offset 13"},
      // The value is read to its end before a refused member is reported.
      {R"({"foo":1,"system":)", false, "unexpected end of input"},
      {R"({"foo":1,"system":x})", false, "syntax error at offset 18"},
      {R"({"foo":1})", false, R"(unknown member "foo")"},
      {R"({"system":"a","content":[],"bar":{"x":[1]},"baz":2})", false, R"(unknown member "bar")"},
      {R"({"system":1})", false, R"(member "system" must be a string)"},
      {R"({"Model":["m"]})", false, R"(member "Model" must be a string)"},
      {R"({"effort":true})", false, R"(member "effort" must be a string)"},
      {R"({"content":{}})", false, R"(member "content" must be an array)"},
      {R"({"content":"x"})", false, R"(member "content" must be an array)"},
      {R"({"timeout_s":45.5})", false, R"(member "timeout_s" must be an integer)"},
      {R"({"timeout_s":1e2})", false, R"(member "timeout_s" must be an integer)"},
      {R"({"timeout_s":"45"})", false, R"(member "timeout_s" must be an integer)"},
      {R"({"timeout_s":1e30})", false, R"(member "timeout_s" must be an integer)"},
      {R"({"timeout_s":9223372036854775808})", false, R"(member "timeout_s" is out of range)"},
      {R"({"timeout_s":123456789012345678901234})", false, R"(member "timeout_s" is out of range)"},
      {"[1]", false, "the request must be a JSON object"},
      {R"("x")", false, "the request must be a JSON object"},
      {"0", false, "the request must be a JSON object"},
      {"nul", false, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto d = decodeRequest(c.body, c.tooLarge);
    // Stops the test at the first body that is wrongly accepted, since there is no error message
    // to compare after that.
    ASSERT_FALSE(d.ok()) << c.body;
    EXPECT_EQ(d.message(), c.want) << c.body;
  }
}

// The name comes from the sender and may be huge, so the message quotes just its first 64 bytes,
// followed by three dots inside the quotes. Without the cut this error would be over 100,000 bytes
// long.
TEST(DecodeRequest, LongMemberNameIsCutInMessage) {
  auto d = decodeRequest("{\"" + std::string(100000, 'x') + "\":1}", false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.message(), "unknown member \"" + std::string(64, 'x') + "...\"");
}

TEST(DecodeRequest, Fields) {
  // The flag comes last and has a default, so that only the row about a body over the limit needs
  // to name it.
  struct Case {
    std::string body;
    Request want;
    bool tooLarge = false;
  };
  // Fills the Request by position, so the order must follow the order in which the struct declares
  // its fields. The null body is harmless here, as the loop below does not compare that field.
  auto req = [](std::string system, std::vector<base::rawJSON> content,
                std::optional<std::string> schema, std::string model = "", std::string effort = "",
                std::int64_t timeout = 0) {
    return Request{std::move(system),
                   std::move(content),
                   std::move(schema),
                   std::move(model),
                   std::move(effort),
                   timeout,
                   nullptr};
  };
  // A repeated member replaces the earlier one: the second content list does not add to the first.
  // Null differs by member: it empties the content and the schema but leaves texts and numbers
  // alone. Parts may be of any JSON kind at this stage, even 1 or null, as judging them is left to
  // checkRequest. The long s, U+017F, counts as an "s" when names are matched without letter case.
  const Case cases[] = {
      {"null", req("", {}, std::nullopt)},
      {" null {", req("", {}, std::nullopt)},
      {"{}", req("", {}, std::nullopt)},
      {R"({"system":"S","model":"m"} trailing text {)", req("S", {}, std::nullopt, "m")},
      {R"({"system":"S"}{"system":)", req("S", {}, std::nullopt), true},
      // Members are matched without letter case; values are kept as written.
      {R"({"SYSTEM":"s","Model":"M","eFFort":"High","Timeout_S":45})",
       req("s", {}, std::nullopt, "M", "High", 45)},
      {"{\"\u017Fystem\":\"s\",\"\u017Fchema\":{}}", req("s", {}, "{}")},
      // The later of two members wins; null leaves a text or a number as it was.
      {R"({"system":"a","system":"b","system":null})", req("b", {}, std::nullopt)},
      {R"({"timeout_s":45,"timeout_s":null,"effort":"low","effort":null})",
       req("", {}, std::nullopt, "", "low", 45)},
      {R"({"timeout_s":-5})", req("", {}, std::nullopt, "", "", -5)},
      {R"({"timeout_s":-9223372036854775808})", req("", {}, std::nullopt, "", "", INT64_MIN)},
      {R"({"content":[1, {"a" : 2} ],"content":[ "x" , null ]})",
       req("", {R"("x")", "null"}, std::nullopt)},
      {R"({"content":[{"type":"text"}],"content":null})", req("", {}, std::nullopt)},
      {R"({"content":[ ]})", req("", {}, std::nullopt)},
      {R"({"schema":{"a":1},"schema":null})", req("", {}, std::nullopt)},
      // Raw values are kept byte for byte.
      {"{\"schema\" :\n { \"b\" : 1.0 , \"a\":\"\\u00e9\",\"a\":2 }\t, \"model\":\"m\"}",
       req("", {}, R"({ "b" : 1.0 , "a":"\u00e9","a":2 })", "m")},
      {R"({"content":[{"type" : "text","text":"a\"]"} ]})",
       req("", {R"({"type" : "text","text":"a\"]"})"}, std::nullopt)},
      // A lone surrogate escape reads as U+FFFD, also in raw values; a pair is a character.
      {R"({"system":"a\ud800b\udc00","schema":{"k":"\ud800\ud800"}})",
       req("a\uFFFDb\uFFFD", {}, R"({"k":"\ufffd\ufffd"})")},
      {R"({"system":"\ud83d\ude00 \\ud800"})", req("\U0001F600 \\ud800", {}, std::nullopt)},
      {R"({"content":[{"text":"\udc00"},{"text":"\ud800\udc00"}]})",
       req("", {R"({"text":"\ufffd"})", R"({"text":"\ud800\udc00"})"}, std::nullopt)},
      {"{\"system\":\"\xff\xc3\"}", req("\xff\xc3", {}, std::nullopt)},
  };
  for (const auto& c : cases) {
    // The body is passed by value, so the case keeps its own copy for the failure messages.
    auto d = decodeRequest(c.body, c.tooLarge);
    ASSERT_TRUE(d.ok()) << c.body << ": " << d.message();
    // A reference into `d`, which must outlive the comparisons: the content parts may be views of
    // the body that this request holds.
    const Request& r = *d;
    EXPECT_EQ(r.System, c.want.System) << c.body;
    EXPECT_EQ(r.Content, c.want.Content) << c.body;
    EXPECT_EQ(r.Schema, c.want.Schema) << c.body;
    EXPECT_EQ(r.Model, c.want.Model) << c.body;
    EXPECT_EQ(r.Effort, c.want.Effort) << c.body;
    EXPECT_EQ(r.TimeoutS, c.want.TimeoutS) << c.body;
  }
}

TEST(DecodeRequest, NestingDepthLimit) {
  // 10,000 lists are still read, and the value is refused only for not being an object. With one
  // more, the bracket that goes too deep is the 10,001st byte, at offset 10000.
  EXPECT_EQ(errorOf(decodeRequest(nested(10000), false)), "the request must be a JSON object");
  EXPECT_EQ(errorOf(decodeRequest(nested(10001), false)), "nesting too deep at offset 10000");

  // The limit counts the whole body: the request object is one level, the content list another.
  const std::string prefix = R"({"system":"s","model":"m","content":[{"type":"text"}],)";
  // The request object adds one level around the value, so a depth of 9999 here makes 10,000 in
  // the body, the deepest allowed. The innermost 1 is a scalar and adds no level.
  auto body = [&](std::string_view member, std::size_t depth) {
    return prefix + "\"" + std::string(member) + "\":" + nested(depth, "1") + "}";
  };
  // `depth` counts the schema's own object, hence one list fewer inside it: schemaBody(9999) has
  // 9998 lists, and with the request object reaches 10,000 levels.
  auto schemaBody = [&](std::size_t depth) {
    return prefix + R"("schema":{"a":)" + nested(depth - 1) + "}}";
  };
  const std::string deepSchema = schemaBody(9999);  // the request's parts are views of it
  auto d = decodeRequest(deepSchema, false);
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->Schema, R"({"a":)" + nested(9998) + "}");
  // The check parses the schema again, so it too has to cope with the deepest schema that decoding
  // lets through.
  EXPECT_EQ(errorOf(checkRequest(*d)), std::nullopt);
  // The 10,000th level of the schema: its "{", then the lists from 5 bytes on.
  const std::size_t schemaAt = prefix.size() + std::string_view(R"("schema":)").size();
  // With the request object as level 1 and the schema's brace as level 2, the 9999th list is level
  // 10,001. It stands 9998 bytes after the first list, which itself follows the 5 bytes of {"a":
  // in the schema.
  EXPECT_EQ(errorOf(decodeRequest(schemaBody(10000), false)),
            "nesting too deep at offset " + std::to_string(schemaAt + 5 + 9998));

  EXPECT_EQ(errorOf(decodeRequest(body("content", 9999), false)), std::nullopt);
  // Compares just the 16 characters of "nesting too deep" and leaves the offset out. If the body
  // were accepted, value_or would give an empty text and the comparison would fail.
  EXPECT_EQ(errorOf(decodeRequest(body("content", 10000), false)).value_or("").substr(0, 16),
            "nesting too deep");
  // An unknown member's value is still read to its end, so its depth counts as well: at the limit
  // the name is reported, one level deeper the nesting is.
  EXPECT_EQ(errorOf(decodeRequest(body("foo", 9999), false)), R"(unknown member "foo")");
  EXPECT_EQ(errorOf(decodeRequest(body("foo", 10000), false)).value_or("").substr(0, 16),
            "nesting too deep");
}

TEST(CheckRequest, Messages) {
  // The texts are written out here rather than taken from the code under test, so that a changed
  // message shows up as a failure.
  const std::string systemMsg = "system must be a text of at most 400,000 characters";
  const std::string partsMsg = "content must have 1 to 24 parts";
  const std::string partMsg = "a content part is not valid";
  const std::string picMsg = "a picture must be base64 JPEG, PNG, GIF or WebP";
  const std::string kindMsg = "content parts must be text or image";
  const std::string schemaMsg = "schema must be a JSON object";
  const std::string modelMsg = "model is not valid";
  const std::string effortMsg = "effort must be low, medium, high, xhigh or max";
  // `extra` has to begin with a comma, since it is pasted right after the type member.
  auto text = [](std::string_view extra = "") {
    return R"({"type":"text")" + std::string(extra) + "}";
  };
  struct Case {
    const char* name;
    // A std::function, because some of the changes capture the `text` helper above and a plain
    // function pointer could not hold them. They capture it by reference, which is fine while they
    // run inside this test.
    std::function<void(Request&)> change;
    std::string want;  // empty: passes
  };
  // Sizes come in pairs on both sides of a limit, such as 400,000 and 400,001 bytes, 24 and 25
  // parts, or 64 and 65 characters, so that a limit moved by one is noticed. The length of the
  // system text is taken with its spaces: one letter and 400,000 spaces are too long.
  const Case cases[] = {
      {"system of 400,000 bytes", [](Request& r) { r.System.assign(400000, 'a'); }, ""},
      {"system of 400,001 bytes", [](Request& r) { r.System.assign(400001, 'a'); }, systemMsg},
      {"system of 400,001 bytes, mostly spaces",
       [](Request& r) { r.System = "x" + std::string(400000, ' '); }, systemMsg},
      {"system of 200,000 two-byte characters",
       [](Request& r) {
         // Emptied first, because validRequest has already put a text there. The loop then adds
         // 200,000 characters of two bytes each, exactly 400,000 bytes.
         r.System.clear();
         for (int i = 0; i < 200000; ++i) r.System += "\u00e9";
       },
       ""},
      {"system of spaces and line breaks", [](Request& r) { r.System = " \r\n\t \n"; }, systemMsg},
      {"system of Unicode spaces", [](Request& r) { r.System = "\u3000\u00a0\u2028"; }, systemMsg},
      {"system empty", [](Request& r) { r.System.clear(); }, systemMsg},
      {"no parts", [](Request& r) { r.Content.clear(); }, partsMsg},
      {"24 parts", [&](Request& r) { r.Content.assign(24, text()); }, ""},
      {"25 parts", [&](Request& r) { r.Content.assign(25, text()); }, partsMsg},
      {"text part without text", [&](Request& r) { r.Content = {text()}; }, ""},
      {"text part with null text and source",
       [&](Request& r) { r.Content = {text(R"(,"text":null,"source":null)")}; }, ""},
      {"text part with a source",
       [&](Request& r) { r.Content = {text(R"(,"source":{"type":"base64"})")}; },
       "a text part has a source"},
      {"text part with another member", [&](Request& r) { r.Content = {text(R"(,"x":1)")}; },
       partMsg},
      {"source with another member",
       [&](Request& r) { r.Content = {text(R"(,"source":{"url":"u"})")}; }, partMsg},
      {"part of the wrong kind of value", [](Request& r) { r.Content = {"[]"}; }, partMsg},
      {"part text of the wrong kind", [&](Request& r) { r.Content = {text(R"(,"text":1)")}; },
       partMsg},
      {"part followed by more text", [&](Request& r) { r.Content = {text() + " 1"}; }, partMsg},
      {"part that is not JSON", [](Request& r) { r.Content = {"{"}; }, partMsg},
      {"a bad part after a good one",
       [&](Request& r) {
         // The bad part comes second, so a check that looked at the first part alone would pass
         // this.
         r.Content = {text(), "7"};
       },
       partMsg},
      {"null part", [](Request& r) { r.Content = {"null"}; }, kindMsg},
      {"part without type", [](Request& r) { r.Content = {R"({"text":"a"})"}; }, kindMsg},
      {"part of another type", [](Request& r) { r.Content = {R"({"type":"video"})"}; }, kindMsg},
      {"part type in upper case", [](Request& r) { r.Content = {R"({"type":"Text"})"}; }, kindMsg},
      {"part members without letter case",
       [](Request& r) { r.Content = {R"({"TYPE":"text","Text":"a"})"}; }, ""},
      {"image", [](Request& r) { r.Content = {imagePart("image/png", "iVBORw0KGgo=")}; }, ""},
      {"image of each type",
       [](Request& r) {
         // One letter is enough data to pass: the characters are checked, not whether they form
         // whole groups of four.
         r.Content = {imagePart("image/jpeg", "A"), imagePart("image/gif", "B"),
                      imagePart("image/webp", "C")};
       },
       ""},
      {"image with empty data", [](Request& r) { r.Content = {imagePart("image/png", "")}; }, ""},
      {"image data with line breaks",
       [](Request& r) { r.Content = {imagePart("image/png", R"(AAAA\r\nBB+/\n==)")}; }, ""},
      {"image data with a space", [](Request& r) { r.Content = {imagePart("image/png", "AA AA")}; },
       picMsg},
      {"image data with a dash", [](Request& r) { r.Content = {imagePart("image/png", "AA-A")}; },
       picMsg},
      {"image data with a non-ASCII letter",
       [](Request& r) { r.Content = {imagePart("image/png", "AA\u00e9")}; }, picMsg},
      {"image media type in upper case",
       [](Request& r) { r.Content = {imagePart("image/PNG", "")}; }, picMsg},
      {"image of another media type", [](Request& r) { r.Content = {imagePart("image/bmp", "")}; },
       picMsg},
      {"image with text",
       [](Request& r) { r.Content = {imagePart("image/png", "", R"("text":"t",)")}; }, picMsg},
      {"image with empty text",
       [](Request& r) { r.Content = {imagePart("image/png", "", R"("text":"",)")}; }, ""},
      {"image without source", [](Request& r) { r.Content = {R"({"type":"image"})"}; }, picMsg},
      {"image of another source type",
       [](Request& r) {
         // The media type is an accepted one, so that the source's type is what gets this part
         // refused.
         r.Content = {R"({"type":"image","source":{"type":"url","media_type":"image/png"}})"};
       },
       picMsg},
      {"image source member of the wrong kind",
       [](Request& r) { r.Content = {R"({"type":"image","source":"base64"})"}; }, partMsg},
      {"later source replaces the earlier one",
       [](Request& r) {
         // The second source holds nothing but data. Were the two merged, the part would have a
         // type, a media type and data and would pass; it fails because the earlier source is
         // dropped whole.
         r.Content = {R"({"type":"image","source":{"type":"base64","media_type":"image/png"},)"
                      R"("source":{"data":""}})"};
       },
       picMsg},
      {"schema absent", [](Request& r) { r.Schema.reset(); }, schemaMsg},
      {"schema null", [](Request& r) { r.Schema = "null"; }, schemaMsg},
      {"schema array", [](Request& r) { r.Schema = "[{}]"; }, schemaMsg},
      {"schema string", [](Request& r) { r.Schema = R"("{}")"; }, schemaMsg},
      {"schema empty", [](Request& r) { r.Schema = ""; }, schemaMsg},
      {"schema cut short", [](Request& r) { r.Schema = R"({"a":)"; }, schemaMsg},
      {"schema object", [](Request& r) { r.Schema = R"( {"type":"object","a":[1,{}]} )"; }, ""},
      {"schema with a lone surrogate", [](Request& r) { r.Schema = R"({"\ud800":1})"; }, ""},
      {"bad schema reported before bad model",
       [](Request& r) {
         // Both members are wrong, and the message must be the schema's. This pins the order of
         // the checks, which callers see through the message they get.
         r.Schema = "[]";
         r.Model = "a b";
       },
       schemaMsg},
      {"model of 64 characters", [](Request& r) { r.Model = std::string(64, 'm'); }, ""},
      {"model of 65 characters", [](Request& r) { r.Model = std::string(65, 'm'); }, modelMsg},
      {"model of every allowed character",
       [](Request& r) { r.Model = "AZaz09.-[]claude-opus-4[1m]"; }, ""},
      {"model with a space", [](Request& r) { r.Model = "claude opus"; }, modelMsg},
      {"model with a slash", [](Request& r) { r.Model = "anthropic/claude"; }, modelMsg},
      {"model absent", [](Request& r) { r.Model.clear(); }, modelMsg},
      {"model with a NUL", [](Request& r) { r.Model = std::string("a\0b", 3); }, modelMsg},
      {"model that reads as an option",
       [](Request& r) { r.Model = "--dangerously-skip-permissions"; }, modelMsg},
      {"model with a leading dash", [](Request& r) { r.Model = "-x"; }, modelMsg},
      {"model with a leading dot", [](Request& r) { r.Model = ".m"; }, modelMsg},
      {"model with a leading bracket", [](Request& r) { r.Model = "[1m]"; }, modelMsg},
      {"model of one digit", [](Request& r) { r.Model = "4"; }, ""},
      {"effort high", [](Request& r) { r.Effort = "high"; }, ""},
      {"effort in upper case", [](Request& r) { r.Effort = "HIGH"; }, effortMsg},
      {"effort unknown", [](Request& r) { r.Effort = "ultra"; }, effortMsg},
      {"effort with blanks", [](Request& r) { r.Effort = " max"; }, effortMsg},
      {"effort xhigh in another case", [](Request& r) { r.Effort = "xHigh"; }, effortMsg},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so that no change carries over into the next one.
    Request r = validRequest();
    c.change(r);
    // Counted before the check, as the number of blocks must equal the number of parts that went
    // in.
    std::size_t parts = r.Content.size();
    auto blocks = checkRequest(r);
    if (c.want.empty()) {
      EXPECT_TRUE(blocks.ok()) << c.name << ": " << blocks.message();
      EXPECT_EQ(blocks.ok() ? blocks->size() : 0, parts) << c.name;
    } else {
      // A case that passes by mistake shows up as "(passed)" against the message wanted, and the
      // loop goes on to the remaining cases.
      EXPECT_EQ(errorOf(blocks).value_or("(passed)"), c.want) << c.name;
    }
  }
}

// Zero or less means "not given" and becomes 240, so -7 gives 240 and not the minimum. Positive
// values are clamped to 30 through 1800: 10 and 29 become 30, 45 stays, 5000 becomes 1800.
TEST(CheckRequest, DefaultsAndClamps) {
  struct Case {
    std::string effort;
    std::int64_t timeout;
    std::string wantEffort;
    std::int64_t wantTimeout;
  };
  const Case cases[] = {
      {"", 0, "low", 240},        {"medium", -7, "medium", 240}, {"high", 10, "high", 30},
      {"xhigh", 60, "xhigh", 60}, {"max", 60, "max", 60},        {"low", 29, "low", 30},
      {"", 30, "low", 30},        {"", 45, "low", 45},           {"", 1800, "low", 1800},
      {"", 5000, "low", 1800},    {"", INT64_MAX, "low", 1800},
  };
  for (const auto& c : cases) {
    Request r = validRequest();
    r.Effort = c.effort;
    r.TimeoutS = c.timeout;
    auto blocks = checkRequest(r);
    ASSERT_TRUE(blocks.ok()) << blocks.message();
    EXPECT_EQ(r.Effort, c.wantEffort);
    EXPECT_EQ(r.TimeoutS, c.wantTimeout) << c.timeout;
  }
}

// Checking hands the parts on without taking them from the request: a failed check, early or
// late, leaves every part and default as it was.
TEST(CheckRequest, FailureLeavesTheRequestAsItWas) {
  // The failures fall at different stages: a third part after two good ones, then the schema, then
  // the effort, by which time the parts have already been looked at.
  const std::function<void(Request&)> changes[] = {
      [](Request& r) { r.Content.push_back(R"({"type":"video"})"); },
      [](Request& r) { r.Schema = "[]"; },
      [](Request& r) { r.Effort = "MAX"; },
  };
  for (const auto& change : changes) {
    Request r = validRequest();
    r.Content = {R"({"type":"text","text":"a"})", imagePart("image/png", "QUJD")};
    change(r);
    // The copy must be taken after the change and before the check, so that it holds exactly what
    // the check was given.
    const Request before = r;
    EXPECT_FALSE(checkRequest(r).ok());
    EXPECT_EQ(r.Content, before.Content);
    // A check that passes would turn the unset effort into "low" and the timeout of 0 into 240, so
    // finding the old values shows that defaults are stored only on success.
    EXPECT_EQ(r.Effort, before.Effort);
    EXPECT_EQ(r.TimeoutS, before.TimeoutS);
  }
}

TEST(CheckRequest, BlocksKeepPartsInOrder) {
  Request r = validRequest();
  r.Content = {
      R"({"type":"text"})",
      R"({"text":"b\u00e9\n","type":"text","source":null})",
      imagePart("image/jpeg", R"(QUJD\r\n)", R"("text":null,)"),
      R"({"type":"text","text":"x\ud800"})",
  };
  auto checked = checkRequest(r);
  ASSERT_TRUE(checked.ok()) << checked.message();
  const std::vector<block>& blocks = *checked;
  // Fatal on a mismatch, since the lines below index up to blocks[3].
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].Type, "text");
  EXPECT_EQ(blocks[0].Text, "");
  // Absent and null are treated alike: neither this part, which has no source member, nor the
  // next, whose source is null, gets a source.
  EXPECT_FALSE(blocks[0].Source);
  EXPECT_EQ(blocks[1].Text, "b\u00e9\n");
  EXPECT_FALSE(blocks[1].Source);
  EXPECT_EQ(blocks[2].Type, "image");
  EXPECT_EQ(blocks[2].Text, "");
  // Has to stop the test when there is no source, because the next lines dereference it.
  ASSERT_TRUE(blocks[2].Source);
  EXPECT_EQ(blocks[2].Source->Type, "base64");
  EXPECT_EQ(blocks[2].Source->MediaType, "image/jpeg");
  // The JSON escapes are decoded, but the line break itself stays in the base64 text; the check
  // accepts it without removing it.
  EXPECT_EQ(blocks[2].Source->Data, "QUJD\r\n");
  // This part never went through decodeRequest, so the lone surrogate was replaced while the check
  // itself parsed the part.
  EXPECT_EQ(blocks[3].Text, "x\uFFFD");
}

// From body to blocks, as a completion does it.
TEST(CheckRequest, DecodedBodies) {
  struct Case {
    std::string body;
    std::string want;  // the decoding or check message; empty: passes
  };
  // The members without their braces, so that a case can add more. A second schema after this one
  // wins, which is how the last two cases spoil it.
  const std::string valid = R"("system":"s","schema":{"type":"object"},"model":"claude-haiku-4-5")";
  const Case cases[] = {
      {"null", "system must be a text of at most 400,000 characters"},
      {"{" + valid + R"(,"content":[{"type":"text","text":"hi"}]})", ""},
      {"{" + valid + R"(,"content":[{"type":"text","extra":1}]})", "a content part is not valid"},
      {"{" + valid + R"(,"content":[{"type":"text"}],"extra":1})", R"(unknown member "extra")"},
      {"{" + valid + R"(,"content":[)" + imagePart("image/png", "iVBO\\r\\nRw==") + "]}", ""},
      {"{" + valid + R"(,"content":[{"type":"text"}],"schema":null})",
       "schema must be a JSON object"},
      {"{" + valid + R"(,"content":[{"type":"text"}],"schema":"{}"})",
       "schema must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto d = decodeRequest(c.body, false);
    // The check runs only on a decoded request, and `got` is empty when both steps pass. The body
    // "null" decodes without error into an empty request and fails at the first check, the system
    // text.
    std::string got = d.ok() ? errorOf(checkRequest(*d)).value_or("") : d.message();
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(CheckRequest, LargePictures) {
  // 24 pictures of 1.3 MiB each, the size of the largest requests: the body stays under the
  // reader's 32 MiB.
  std::string data;
  // 1,363,148 is a multiple of four, so the data ends on a whole group. 24 such pictures take
  // 32,715,552 bytes, which leaves about 838,000 of the 33,554,432 for the JSON around them.
  for (int i = 0; i < 1363148; ++i) data += "QUJD"[i % 4];
  std::string body = R"({"system":"s","schema":{},"model":"m","content":[)";
  for (int i = 0; i < 24; ++i) body += (i ? "," : "") + imagePart("image/png", data);
  body += "]}";
  ASSERT_LT(body.size(), std::size_t{32} << 20);
  // Passes a copy, because the body is changed and decoded again further down.
  auto d = decodeRequest(body, false);
  ASSERT_TRUE(d.ok()) << d.message();
  auto checked = checkRequest(*d);
  ASSERT_TRUE(checked.ok()) << checked.message();
  const std::vector<block>& blocks = *checked;
  ASSERT_EQ(blocks.size(), 24u);
  for (const auto& b : blocks) {
    EXPECT_EQ(b.Type, "image");
    EXPECT_EQ(b.Source->MediaType, "image/png");
    EXPECT_EQ(b.Source->Data, data);
  }

  // rfind lands on the last picture's data, so the 23 before it remain good and the bad character
  // is found only if the check reads through to the last part.
  body[body.rfind(data) + 100] = '*';
  // The request is taken out of a temporary result. Its parts stay valid because the shared body
  // they view comes along with it.
  Request bad = *decodeRequest(body, false);
  EXPECT_EQ(errorOf(checkRequest(bad)), "a picture must be base64 JPEG, PNG, GIF or WebP");
}
