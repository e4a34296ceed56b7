#include "helper/request.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/json_feed.h"
#include "base/scan.h"
#include "base/text.h"

namespace helper {

namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr std::size_t maxSystemBytes = 400000;
constexpr std::size_t maxParts = 24;
constexpr std::size_t maxModelChars = 64;
constexpr std::size_t maxNameInError = 64;

constexpr std::string_view systemMessage = "system must be a text of at most 400,000 characters";
constexpr std::string_view partMessage = "a content part is not valid";
constexpr std::string_view pictureMessage = "a picture must be base64 JPEG, PNG, GIF or WebP";

// The characters of model names, as a table.
struct charClass {
  bool in[256] = {};
  explicit constexpr charClass(std::string_view extra) {
    for (int c = 'A'; c <= 'Z'; ++c) in[c] = in[c + 32] = true;
    for (int c = '0'; c <= '9'; ++c) in[c] = true;
    for (char c : extra) in[static_cast<unsigned char>(c)] = true;
  }
  bool all(std::string_view s) const {
    for (char c : s) {
      if (!in[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }
};
constexpr charClass modelChars(".-[]");
constexpr charClass alnum("");

constexpr std::string_view imageTypes[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};
constexpr std::string_view efforts[] = {"low", "medium", "high"};

bool oneOf(std::string_view s, const auto& set) {
  for (std::string_view e : set) {
    if (s == e) return true;
  }
  return false;
}

json::parse_options options(std::size_t depthUsed) {
  json::parse_options o;
  o.max_depth = base::maxDepth - depthUsed;
  o.allow_invalid_utf8 = true;  // kept as bytes; the writers show them as U+FFFD
  return o;
}

// Handlers for boost::json::basic_parser. `refuseAll` refuses every event; a handler takes the
// events it wants. A refusal stops the parser with `refused` set.
struct refuseAll {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  bool refused = false;
  bool refuse(error_code& ec) {
    refused = true;
    ec = json::error::test_failure;
    return false;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return refuse(ec); }
  bool on_array_end(std::size_t, error_code& ec) { return refuse(ec); }
  bool on_object_begin(error_code& ec) { return refuse(ec); }
  bool on_object_end(std::size_t, error_code& ec) { return refuse(ec); }
  bool on_string_part(std::string_view, std::size_t, error_code& ec) { return refuse(ec); }
  bool on_string(std::string_view, std::size_t, error_code& ec) { return refuse(ec); }
  bool on_key_part(std::string_view, std::size_t, error_code& ec) { return refuse(ec); }
  bool on_key(std::string_view, std::size_t, error_code& ec) { return refuse(ec); }
  bool on_number_part(std::string_view, error_code& ec) { return refuse(ec); }
  bool on_int64(std::int64_t, std::string_view, error_code& ec) { return refuse(ec); }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) { return refuse(ec); }
  bool on_double(double, std::string_view, error_code& ec) { return refuse(ec); }
  bool on_bool(bool, error_code& ec) { return refuse(ec); }
  bool on_null(error_code& ec) { return refuse(ec); }
  bool on_comment_part(std::string_view, error_code& ec) { return refuse(ec); }
  bool on_comment(std::string_view, error_code& ec) { return refuse(ec); }
};

// Checks syntax and depth only.
struct skipHandler : refuseAll {
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_key(std::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return true; }
  bool on_double(double, std::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
};

// Appends a streamed string to `out`: a part, or its last or only piece, of `total` bytes so
// far. A string that comes in parts (it has escapes) would grow `out` by doubling; `hint`, an
// upper bound of its length, avoids that.
void appendPart(std::string& out, std::string_view s, std::size_t total, std::size_t hint) {
  if (s.size() == total) {
    out.clear();
    out.reserve(hint);
  }
  out.append(s);
}

struct stringHandler : refuseAll {
  std::string value;
  std::size_t hint = 0;
  bool isNull = false;
  bool on_string_part(std::string_view s, std::size_t n, error_code&) {
    appendPart(value, s, n, hint);
    return true;
  }
  bool on_string(std::string_view s, std::size_t n, error_code&) {
    appendPart(value, s, n, n);
    return true;
  }
  bool on_null(error_code&) { return isNull = true; }
};

struct integerHandler : refuseAll {
  std::int64_t value = 0;
  bool isNull = false;
  bool outOfRange = false;
  std::string digits;  // a number's text, to tell a fraction from a too large integer
  bool on_number_part(std::string_view s, error_code&) {
    digits.append(s);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view, error_code&) {
    value = i;
    return true;
  }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) {
    outOfRange = true;
    return refuse(ec);
  }
  bool on_double(double, std::string_view s, error_code& ec) {
    digits.append(s);
    outOfRange = digits.find_first_of(".eE") == std::string::npos;
    return refuse(ec);
  }
  bool on_null(error_code&) { return isNull = true; }
};

// One content part: an object with "type", "text" and "source" (itself with "type",
// "media_type" and "data"), or null, which leaves the block empty.
struct blockHandler : refuseAll {
  enum slot { none, type, text, source, sourceType, mediaType, data };
  block b;
  int depth = 0;
  slot want = none;
  std::string key;
  std::size_t hint = 0;

  std::string* target() {
    switch (want) {
      case type:
        return &b.Type;
      case text:
        return &b.Text;
      case sourceType:
        return &b.Source->Type;
      case mediaType:
        return &b.Source->MediaType;
      case data:
        return &b.Source->Data;
      default:
        return nullptr;
    }
  }
  slot match(std::string_view k) const {
    struct field {
      std::string_view name;
      slot s;
    };
    static constexpr field partFields[] = {{"type", type}, {"text", text}, {"source", source}};
    static constexpr field sourceFields[] = {
        {"type", sourceType}, {"media_type", mediaType}, {"data", data}};
    auto find = [&](const auto& fields) {
      for (const auto& f : fields) {
        if (k == f.name) return f.s;
      }
      for (const auto& f : fields) {
        if (base::memberMatches(k, f.name)) return f.s;
      }
      return none;
    };
    return depth == 1 ? find(partFields) : find(sourceFields);
  }

  bool on_object_begin(error_code& ec) {
    if (depth == 0 || (depth == 1 && want == source)) {
      if (depth == 1) b.Source.emplace();
      ++depth;
      want = none;
      return true;
    }
    return refuse(ec);
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t n, error_code&) {
    if (s.size() == n) key.clear();
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t n, error_code& ec) {
    if (s.size() == n) key.clear();
    key.append(s);
    want = match(key);
    return want != none || refuse(ec);
  }
  bool on_string_part(std::string_view s, std::size_t n, error_code& ec) {
    std::string* t = target();
    if (!t) return refuse(ec);
    appendPart(*t, s, n, hint);
    return true;
  }
  bool on_string(std::string_view s, std::size_t n, error_code& ec) {
    std::string* t = target();
    if (!t) return refuse(ec);
    appendPart(*t, s, n, n);
    want = none;
    return true;
  }
  bool on_null(error_code& ec) {
    if (depth > 0 && want == none) return refuse(ec);
    if (want == source) b.Source.reset();
    want = none;
    return true;
  }
};

// Tells whether a parser for `text` took it whole, as exactly one value.
template <class Handler>
bool parseWhole(json::basic_parser<Handler>& p, std::string_view text) {
  error_code ec;
  std::vector<std::size_t> lone = base::loneSurrogates(text);
  std::size_t used = base::feedValue(
      text, 0, lone,
      [&](const char* d, std::size_t n, bool more, error_code& e) {
        return p.write_some(more, d, n, e);
      },
      [&] { return p.done(); }, ec);
  return !ec && p.done() && used == text.size();
}

std::optional<block> decodeBlock(std::string_view raw) {
  json::basic_parser<blockHandler> p(options(0));
  p.handler().hint = raw.size();
  if (!parseWhole(p, raw)) return std::nullopt;
  return std::move(p.handler().b);
}

bool isObjectText(std::string_view text) {
  json::basic_parser<skipHandler> p(options(0));
  std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text[start] == '{' && parseWhole(p, text);
}

// Decodes the body: the top-level object and the "content" array are walked here, so that the
// raw text of "schema" and of each content part can be taken from the body as it stands; every
// token and every value inside them is read by a Boost.JSON parser. Errors of syntax, depth and
// length end the walk; the first refused member is reported only once the body has been read
// to the end of its value, as those come first.
class decoder {
 public:
  decoder(std::string body, bool tooLarge)
      : owner_(std::make_shared<const std::string>(std::move(body))),
        body_(*owner_),
        tooLarge_(tooLarge) {}

  decodeResult run() {
    lone_ = base::loneSurrogates(body_);
    bool ok = value();
    if (!ok) return {Request{}, std::move(fatal_)};
    if (refusal_) return {Request{}, std::move(refusal_)};
    request_.body = std::move(owner_);
    return {std::move(request_), std::nullopt};
  }

 private:
  enum class field { system, content, schema, model, effort, timeoutS, unknown };

  bool atEnd() const { return pos_ >= body_.size(); }
  void skipSpace() {
    while (!atEnd()) {
      char c = body_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool fail(std::string text) {
    fatal_ = std::move(text);
    return false;
  }
  bool failEnd() {
    return fail(std::string(tooLarge_ ? bodyTooLargeText : "unexpected end of input"));
  }
  bool failAt(std::string_view what, std::size_t at) {
    if (at >= body_.size()) return failEnd();
    return fail(std::string(what) + " at offset " + std::to_string(at));
  }
  void refuse(std::string text) {
    if (!refusal_) refusal_ = std::move(text);
  }
  static std::string quoted(std::string_view name) {
    std::string out = "\"";
    out += name.substr(0, maxNameInError);
    if (name.size() > maxNameInError) out += "...";
    return out + "\"";
  }

  // Parses the value at pos_ with `p`; on success moves pos_ past it and the white space after.
  // Returns false with pos_ unchanged when the handler refused it, and sets fatal_ on any other
  // failure.
  template <class Handler>
  bool parse(json::basic_parser<Handler>& p, bool& refused) {
    error_code ec;
    std::size_t used = base::feedValue(
        body_, pos_, lone_,
        [&](const char* d, std::size_t n, bool more, error_code& e) {
          return p.write_some(more, d, n, e);
        },
        [&] { return p.done(); }, ec);
    refused = ec && p.handler().refused;
    if (refused) return false;
    if (ec == json::error::incomplete) return failEnd();
    if (ec) {
      std::string what = ec == json::error::too_deep ? "nesting too deep" : ec.message();
      return failAt(what, pos_ + used);
    }
    pos_ += used;
    return true;
  }

  // Moves past the value at pos_, which sits `depth` containers deep.
  bool skip(std::size_t depth) {
    json::basic_parser<skipHandler> p(options(depth));
    bool refused = false;
    return parse(p, refused);
  }

  // The end of the value that ends at pos_, before the white space after it.
  std::size_t valueEnd() const {
    std::size_t end = pos_;
    while (end > 0 && std::strchr(" \t\r\n", body_[end - 1])) --end;
    return end;
  }

  std::string copy(std::size_t start, std::size_t end) const {
    std::string out;
    out.reserve(end - start);
    out.append(body_.substr(start, end - start));
    base::patchLoneSurrogates(out, start, lone_);
    return out;
  }

  // A content part: a view of the body, or a copy where a lone escape must be overwritten.
  rawJSON part(std::size_t start, std::size_t end) const {
    auto lone = std::lower_bound(lone_.begin(), lone_.end(), start);
    if (lone == lone_.end() || *lone >= end)
      return rawJSON::viewOf(body_.substr(start, end - start));
    return copy(start, end);
  }

  // Length of the string token at pos_ as written, an upper bound of its decoded length.
  std::size_t writtenLength() const {
    std::size_t i = pos_ + 1;
    while (i < body_.size()) {
      const void* q = std::memchr(body_.data() + i, '"', body_.size() - i);
      if (!q) return body_.size() - pos_;
      i = static_cast<const char*>(q) - body_.data();
      std::size_t backslashes = 0;
      while (body_[i - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return i + 1 - pos_;
      ++i;
    }
    return body_.size() - pos_;
  }

  bool value() {
    skipSpace();
    if (atEnd()) return failEnd();
    char first = body_[pos_];
    if (first == '{') return object();
    if (!skip(0)) return false;
    if (first != 'n') refuse("the request must be a JSON object");
    return true;
  }

  bool object() {
    ++pos_;
    skipSpace();
    if (atEnd()) return failEnd();
    if (body_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (atEnd()) return failEnd();
      if (body_[pos_] != '"') return failAt("syntax error", pos_);
      std::string key;
      if (!string(key, 1)) return false;
      if (atEnd()) return failEnd();
      if (body_[pos_] != ':') return failAt("syntax error", pos_);
      ++pos_;
      skipSpace();
      if (atEnd()) return failEnd();
      if (!member(key)) return false;
      if (atEnd()) return failEnd();
      char c = body_[pos_++];
      if (c == '}') return true;
      if (c != ',') return failAt("syntax error", pos_ - 1);
      skipSpace();
    }
  }

  static field match(std::string_view key) {
    struct entry {
      std::string_view name;
      field f;
    };
    static constexpr entry fields[] = {
        {"system", field::system}, {"content", field::content}, {"schema", field::schema},
        {"model", field::model},   {"effort", field::effort},   {"timeout_s", field::timeoutS},
    };
    for (const auto& e : fields) {
      if (key == e.name) return e.f;
    }
    for (const auto& e : fields) {
      if (base::memberMatches(key, e.name)) return e.f;
    }
    return field::unknown;
  }

  bool member(const std::string& key) {
    switch (match(key)) {
      case field::system:
        return stringMember(key, request_.System);
      case field::model:
        return stringMember(key, request_.Model);
      case field::effort:
        return stringMember(key, request_.Effort);
      case field::timeoutS:
        return integerMember(key, request_.TimeoutS);
      case field::schema:
        return schemaMember();
      case field::content:
        return contentMember(key);
      case field::unknown:
        break;
    }
    refuse("unknown member " + quoted(key));
    return skip(1);
  }

  // Reads the value at pos_ into `out`; null leaves `out` as it is. False only when fatal.
  bool string(std::string& out, std::size_t depth, bool* refused = nullptr) {
    json::basic_parser<stringHandler> p(options(depth));
    if (body_[pos_] == '"') p.handler().hint = writtenLength();
    bool wasRefused = false;
    bool ok = parse(p, wasRefused);
    if (refused) *refused = wasRefused;
    if (!ok) return wasRefused;
    if (!p.handler().isNull) out = std::move(p.handler().value);
    return true;
  }

  bool stringMember(const std::string& key, std::string& out) {
    bool refused = false;
    if (!string(out, 1, &refused)) return false;
    if (!refused) return true;
    refuse("member " + quoted(key) + " must be a string");
    return skip(1);
  }

  bool integerMember(const std::string& key, std::int64_t& out) {
    json::basic_parser<integerHandler> p(options(1));
    bool refused = false;
    if (parse(p, refused)) {
      if (!p.handler().isNull) out = p.handler().value;
      return true;
    }
    if (!refused) return false;
    refuse("member " + quoted(key) +
           (p.handler().outOfRange ? " is out of range" : " must be an integer"));
    return skip(1);
  }

  bool schemaMember() {
    std::size_t start = pos_;
    if (!skip(1)) return false;
    if (body_[start] == 'n') {
      request_.Schema.reset();
    } else {
      request_.Schema = copy(start, valueEnd());
    }
    return true;
  }

  bool contentMember(const std::string& key) {
    char first = body_[pos_];
    if (first != '[') {
      if (!skip(1)) return false;
      if (first == 'n') {
        request_.Content.clear();
      } else {
        refuse("member " + quoted(key) + " must be an array");
      }
      return true;
    }
    std::vector<rawJSON> parts;
    ++pos_;
    skipSpace();
    if (atEnd()) return failEnd();
    if (body_[pos_] == ']') {
      ++pos_;
    } else {
      for (;;) {
        std::size_t start = pos_;
        if (!skip(2)) return false;
        parts.push_back(part(start, valueEnd()));
        if (atEnd()) return failEnd();
        char c = body_[pos_++];
        if (c == ']') break;
        if (c != ',') return failAt("syntax error", pos_ - 1);
        skipSpace();
      }
    }
    skipSpace();
    request_.Content = std::move(parts);
    return true;
  }

  std::shared_ptr<const std::string> owner_;
  std::string_view body_;
  bool tooLarge_;
  std::vector<std::size_t> lone_;
  std::size_t pos_ = 0;
  Request request_;
  std::optional<std::string> fatal_;
  std::optional<std::string> refusal_;
};

}  // namespace

decodeResult decodeRequest(std::string body, bool bodyTooLarge) {
  return decoder(std::move(body), bodyTooLarge).run();
}

std::pair<std::vector<block>, std::optional<std::string>> checkRequest(Request& r) {
  auto fail = [](std::string_view message) {
    return std::pair{std::vector<block>{}, std::optional<std::string>(message)};
  };
  if (r.System.size() > maxSystemBytes || base::trimSpace(r.System).empty()) {
    return fail(systemMessage);
  }
  if (r.Content.empty() || r.Content.size() > maxParts) {
    return fail("content must have 1 to " + std::to_string(maxParts) + " parts");
  }
  std::vector<block> blocks;
  blocks.reserve(r.Content.size());
  for (rawJSON& raw : r.Content) {
    std::optional<block> b = decodeBlock(raw.text());
    raw = rawJSON();  // the block now holds what counts; keep one copy of the data
    if (!b) return fail(partMessage);
    if (b->Type == "text") {
      if (b->Source) return fail("a text part has a source");
    } else if (b->Type == "image") {
      const std::optional<source>& s = b->Source;
      if (!s || s->Type != "base64" || !oneOf(s->MediaType, imageTypes) || !b->Text.empty()) {
        return fail(pictureMessage);
      }
      if (!base::allBase64(s->Data)) return fail(pictureMessage);
    } else {
      return fail("content parts must be text or image");
    }
    blocks.push_back(std::move(*b));
  }
  if (!r.Schema || !isObjectText(*r.Schema)) return fail("schema must be a JSON object");
  // The name follows "--model" among claude's arguments: a leading "-" would make it an
  // option of its own.
  if (r.Model.empty() || r.Model.size() > maxModelChars || !modelChars.all(r.Model) ||
      !alnum.all(r.Model.substr(0, 1))) {
    return fail("model is not valid");
  }
  if (r.Effort.empty()) r.Effort = "low";
  if (!oneOf(r.Effort, efforts)) return fail("effort must be low, medium or high");
  if (r.TimeoutS <= 0) r.TimeoutS = 240;
  if (r.TimeoutS < 30) r.TimeoutS = 30;
  if (r.TimeoutS > 1800) r.TimeoutS = 1800;
  return {std::move(blocks), std::nullopt};
}

}  // namespace helper
