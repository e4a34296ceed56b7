#include "base/json_read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>

#include "base/text.h"

namespace base {

namespace {

namespace json = boost::json;
using boost::system::error_code;

// A member name quoted in a message is cut to this many bytes.
constexpr std::size_t maxNameInError = 64;

int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = base::hexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

std::string quoted(std::string_view name) {
  std::string out = "\"";
  out += name.substr(0, maxNameInError);
  if (name.size() > maxNameInError) out += "...";
  return out + "\"";
}

}  // namespace

std::vector<std::size_t> loneSurrogates(std::string_view text) {
  // A backslash outside strings already makes the text invalid JSON, so the scan only has to
  // pair up escapes.
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, '\\', text.size() - i);
    if (!hit) break;
    i = static_cast<const char*>(hit) - text.data();
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      i += 2;  // the escaped character, which may itself be a backslash
      continue;
    }
    int u = hex4(text, i + 2);
    if (u < 0) {
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
      int low = paired ? hex4(text, i + 8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
      out.push_back(i);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.push_back(i);
    }
    i += 6;
  }
  return out;
}

namespace {

enum class want { any, text, integer };

// The handler of the parser that reads one value for the reader: any value, to move past it,
// or the string or integer asked for, refusing every other kind. The kind is fixed when
// compiled: the parser recurses per level of nesting, and skipping a deep value must take no
// more stack per level than a handler that does nothing.
template <want kind>
struct scalar : jsonHandler {
  bool refused = false;
  bool isNull = false;
  bool outOfRange = false;
  std::string text;
  std::size_t hint = 0;
  std::int64_t integer = 0;
  std::string digits;  // a number's text, to tell a fraction from a too large integer

  bool take(bool wanted, error_code& ec) {
    if (wanted) return true;
    refused = true;
    ec = json::error::test_failure;
    return false;
  }
  bool any(error_code& ec) { return take(kind == want::any, ec); }

  bool on_array_begin(error_code& ec) { return any(ec); }
  bool on_array_end(std::size_t, error_code& ec) { return any(ec); }
  bool on_object_begin(error_code& ec) { return any(ec); }
  bool on_object_end(std::size_t, error_code& ec) { return any(ec); }
  bool on_key_part(std::string_view, std::size_t, error_code& ec) { return any(ec); }
  bool on_key(std::string_view, std::size_t, error_code& ec) { return any(ec); }
  bool on_bool(bool, error_code& ec) { return any(ec); }
  bool on_null(error_code&) { return isNull = true; }
  bool on_string_part(std::string_view s, std::size_t n, error_code& ec) {
    if constexpr (kind == want::text) appendPart(text, s, n, hint);
    return take(kind != want::integer, ec);
  }
  bool on_string(std::string_view s, std::size_t n, error_code& ec) {
    if constexpr (kind == want::text) appendPart(text, s, n, n);
    return take(kind != want::integer, ec);
  }
  bool on_number_part(std::string_view s, error_code& ec) {
    if constexpr (kind == want::integer) digits.append(s);
    return take(kind != want::text, ec);
  }
  bool on_int64(std::int64_t i, std::string_view, error_code& ec) {
    if constexpr (kind == want::integer) integer = i;
    return take(kind != want::text, ec);
  }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) {
    outOfRange = true;
    return take(kind == want::any, ec);
  }
  bool on_double(double, std::string_view s, error_code& ec) {
    if constexpr (kind == want::integer) {
      digits.append(s);
      outOfRange = digits.find_first_of(".eE") == std::string::npos;
    }
    return take(kind == want::any, ec);
  }
};

json::parse_options options(std::size_t depthUsed) {
  json::parse_options o = parseOptions();
  o.max_depth -= depthUsed;
  return o;
}

}  // namespace

jsonReader::jsonReader(std::string_view text, std::string_view endError)
    : text_(text), endError_(endError), lone_(loneSurrogates(text)) {}

void jsonReader::skipSpace() {
  while (!atEnd() && isSpace(text_[pos_])) ++pos_;
}

char jsonReader::peek() {
  skipSpace();
  return atEnd() ? 0 : text_[pos_];
}

Status jsonReader::status() const { return failed_ ? failure_ : refusal_; }

bool jsonReader::fail(std::string message) {
  failed_ = true;
  failure_ = Status::Error(Code::invalid, std::move(message));
  return false;
}

bool jsonReader::failEnd() { return fail(std::string(endError_)); }

bool jsonReader::failAt(std::string_view what, std::size_t at) {
  if (at >= text_.size()) return failEnd();
  return fail(std::string(what) + " at offset " + std::to_string(at));
}

// Whether there is a value to read at the cursor.
bool jsonReader::start() {
  if (failed_) return false;
  skipSpace();
  return !atEnd() || failEnd();
}

// Steps into the container at the cursor, which counts against the depth limit.
bool jsonReader::enter() {
  if (depth_ >= maxDepth) return failAt("nesting too deep", pos_);
  ++pos_;
  ++depth_;
  return true;
}

// Reads the value at the cursor with `p`; when it is read, moves past it and the white space
// after it.
template <class Parser>
jsonReader::outcome jsonReader::parse(Parser& p) {
  error_code ec;
  std::size_t used = feedValue(p, text_, pos_, lone_, ec);
  if (ec && p.handler().refused) return outcome::refused;
  if (ec == json::error::incomplete) {
    failEnd();
    return outcome::failed;
  }
  if (ec) {
    failAt(ec == json::error::too_deep ? "nesting too deep" : ec.message(), pos_ + used);
    return outcome::failed;
  }
  pos_ += used;
  return outcome::read;
}

// Length of the string token at the cursor as written, an upper bound of its decoded length.
std::size_t jsonReader::writtenLength() const {
  std::size_t i = pos_ + 1;
  while (i < text_.size()) {
    const void* q = std::memchr(text_.data() + i, '"', text_.size() - i);
    if (!q) break;
    i = static_cast<const char*>(q) - text_.data();
    std::size_t backslashes = 0;
    while (text_[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return i + 1 - pos_;
    ++i;
  }
  return text_.size() - pos_;
}

// What a refusal names: the member being read, or the value.
std::string jsonReader::subject() const {
  return key_ ? "member " + quoted(*key_) : std::string("the value");
}

void jsonReader::refuse(std::string message) {
  if (refusal_.ok()) refusal_ = Status::Error(Code::invalid, std::move(message));
  skip();
}

void jsonReader::skip() {
  if (!start()) return;
  json::basic_parser<scalar<want::any>> p(options(depth_));
  parse(p);
}

rawJSON jsonReader::raw() {
  if (!start()) return {};
  std::size_t from = pos_;
  skip();
  if (failed_) return {};
  std::size_t to = pos_;
  while (to > from && isSpace(text_[to - 1])) --to;
  auto lone = std::lower_bound(lone_.begin(), lone_.end(), from);
  if (lone == lone_.end() || *lone >= to) return rawJSON::viewOf(text_.substr(from, to - from));
  std::string copy(text_.substr(from, to - from));
  for (; lone != lone_.end() && *lone < to; ++lone) {
    copy.replace(*lone - from, replacementEscape.size(), replacementEscape);
  }
  return copy;
}

bool jsonReader::key(std::string& out) {
  json::basic_parser<scalar<want::text>> p(options(depth_));
  p.handler().hint = writtenLength();
  if (parse(p) != outcome::read) return false;
  out = std::move(p.handler().text);
  return true;
}

void jsonReader::text(std::string& out) {
  if (!start()) return;
  json::basic_parser<scalar<want::text>> p(options(depth_));
  if (text_[pos_] == '"') p.handler().hint = writtenLength();
  switch (parse(p)) {
    case outcome::read:
      if (!p.handler().isNull) out = std::move(p.handler().text);
      break;
    case outcome::refused:
      refuse(subject() + " must be a string");
      break;
    case outcome::failed:
      break;
  }
}

void jsonReader::integer(std::int64_t& out) {
  if (!start()) return;
  json::basic_parser<scalar<want::integer>> p(options(depth_));
  switch (parse(p)) {
    case outcome::read:
      if (!p.handler().isNull) out = p.handler().integer;
      break;
    case outcome::refused:
      refuse(subject() + (p.handler().outOfRange ? " is out of range" : " must be an integer"));
      break;
    case outcome::failed:
      break;
  }
}

bool jsonReader::list(const std::function<void()>& element) {
  return walk('[', "an array", [&] {
    element();
    return !failed_;
  });
}

bool jsonReader::members(const std::function<bool(std::string_view key)>& member) {
  return walk('{', "an object", [&] {
    if (atEnd()) return failEnd();
    if (text_[pos_] != '"') return failAt("syntax error", pos_);
    std::string name;
    if (!key(name)) return false;
    if (atEnd()) return failEnd();
    if (text_[pos_] != ':') return failAt("syntax error", pos_);
    ++pos_;
    const std::string* outer = key_;
    key_ = &name;
    if (!member(name)) refuse("unknown member " + quoted(name));
    key_ = outer;
    return !failed_;
  });
}

bool jsonReader::walk(char open, std::string_view kind, const std::function<bool()>& item) {
  if (!start()) return false;
  char first = text_[pos_];
  if (first != open) {
    if (first == 'n') {
      skip();
    } else {
      refuse(subject() + " must be " + std::string(kind));
    }
    return false;
  }
  if (!enter()) return false;
  const char close = open == '[' ? ']' : '}';
  skipSpace();
  if (atEnd()) return failEnd();
  if (text_[pos_] == close) {
    ++pos_;
  } else {
    for (;;) {
      if (!item()) return false;
      if (atEnd()) return failEnd();
      char c = text_[pos_++];
      if (c == close) break;
      if (c != ',') return failAt("syntax error", pos_ - 1);
      skipSpace();
    }
  }
  --depth_;
  skipSpace();
  return true;
}

}  // namespace base
