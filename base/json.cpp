#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/scan.h"
#include "base/text.h"

// The one translation unit that compiles Boost.JSON's sources: the library is used header-only,
// so no build of Boost needs to exist for the target (Windows included).
#include <boost/json/src.hpp>

namespace base {

namespace {

namespace json = boost::json;

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there (overlong forms,
// surrogates and values past U+10FFFF are invalid).
std::size_t utf8Len(std::string_view s, std::size_t i, char32_t* rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t left = s.size() - i;
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
    *rune = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    char32_t r = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                 (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

constexpr char hexDigits[] = "0123456789abcdef";

void appendScalar(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::double_:
      appendJSONNumber(out, v.get_double());
      break;
    case json::kind::string:
      appendJSONString(out, v.get_string());
      break;
    case json::kind::array:
    case json::kind::object:
      break;
  }
}

}  // namespace

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t rune = 0;
    std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8Len(s, i, &rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

namespace {

// Hands `emit(bytes)` the pieces of `s` as a JSON string, quotes included, in order.
template <typename Emit>
void jsonStringPieces(std::string_view s, Emit&& emit) {
  emit(std::string_view("\""));
  std::size_t i = 0;
  while (i < s.size()) {
    // The longest run of plain bytes at once: base64 pictures are megabytes of them.
    std::size_t n = plainJSONRun(s.substr(i));
    if (n > 0) emit(s.substr(i, n));
    i += n;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t rune = 0;
      std::size_t n = utf8Len(s, i, &rune);
      if (n == 0) {
        emit(std::string_view(
            "\xEF\xBF\xBD"));  // U+FFFD for each byte that starts no valid sequence
        ++i;
      } else if (rune == 0x2028 || rune == 0x2029) {
        emit(std::string_view(rune == 0x2028 ? "\\u2028" : "\\u2029"));
        i += n;
      } else {
        emit(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        emit(std::string_view("\\\""));
        break;
      case '\\':
        emit(std::string_view("\\\\"));
        break;
      case '\b':
        emit(std::string_view("\\b"));
        break;
      case '\f':
        emit(std::string_view("\\f"));
        break;
      case '\n':
        emit(std::string_view("\\n"));
        break;
      case '\r':
        emit(std::string_view("\\r"));
        break;
      case '\t':
        emit(std::string_view("\\t"));
        break;
      default: {  // other control characters and < > &
        const char escaped[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
        emit(std::string_view(escaped, sizeof escaped));
        break;
      }
    }
    ++i;
  }
  emit(std::string_view("\""));
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  jsonStringPieces(s, [&out](std::string_view piece) { out.append(piece); });
}

std::size_t jsonStringSize(std::string_view s) {
  std::size_t n = 0;
  jsonStringPieces(s, [&n](std::string_view piece) { n += piece.size(); });
  return n;
}

void appendJSONNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no form for these; never produced by parsing
    out += "null";
    return;
  }
  // Shortest round-trip digits first, then laid out: exponent form below 1e-6 and from
  // 1e21, plain decimals (padded with zeros, never with spurious digits) in between.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);
  auto e = text.find('e');
  std::string_view mant = text.substr(0, e);
  int exp10 = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp10);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(mant);
    out += exp10 < 0 ? "e-" : "e+";
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return;
  }
  bool neg = mant[0] == '-';
  if (neg) {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (a == 0) {
    out += '0';
  } else if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp10) + 1 >= digits.size()) {
    out += digits;
    out.append(exp10 + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, exp10 + 1);
    out += '.';
    out.append(digits, exp10 + 1);
  }
}

namespace {

// Writes `root`, or the object `rootObject` when it is given, without recursion.
void appendTree(std::string& out, const json::value* root, const json::object* rootObject) {
  // An explicit stack: values of any depth are written without recursion.
  struct Frame {
    const json::array* array = nullptr;                // arrays
    std::vector<const json::key_value_pair*> members;  // objects: sorted by key bytes
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto openObject = [&](const json::object& o) {
    Frame f;
    f.members.reserve(o.size());
    for (const auto& kv : o) f.members.push_back(&kv);
    std::sort(f.members.begin(), f.members.end(), [](auto* a, auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    out += '{';
    stack.push_back(std::move(f));
  };
  auto open = [&](const json::value& v) {
    if (v.is_object()) {
      openObject(v.get_object());
    } else if (v.is_array()) {
      out += '[';
      stack.push_back(Frame{&v.get_array(), {}, 0});
    } else {
      appendScalar(out, v);
    }
  };
  if (rootObject) {
    openObject(*rootObject);
  } else {
    open(*root);
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.array) {
      if (f.next == f.members.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      const json::key_value_pair* kv = f.members[f.next++];
      appendJSONString(out, kv->key());
      out += ':';
      open(kv->value());  // may invalidate f
    } else {
      const json::array& a = *f.array;
      if (f.next == a.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      open(a[f.next++]);  // may invalidate f
    }
  }
}

}  // namespace

void appendJSON(std::string& out, const json::value& root) { appendTree(out, &root, nullptr); }

void appendJSON(std::string& out, const json::object& root) { appendTree(out, nullptr, &root); }

std::string toJSON(const json::value& v) {
  std::string out;
  appendJSON(out, v);
  return out;
}

json::parse_options parseOptions() {
  json::parse_options o;
  o.max_depth = maxDepth;
  o.allow_invalid_utf8 = true;  // kept as bytes; the writer shows them as U+FFFD
  return o;
}

bool memberMatches(std::string_view member, std::string_view field) {
  if (member == field) return true;
  auto lower = [](char32_t c) -> char32_t {
    return c < 0x80 ? base::lowerASCII(static_cast<char>(c)) : c;
  };
  std::size_t i = 0, k = 0;
  while (i < member.size() && k < field.size()) {
    char32_t r = 0;
    std::size_t n = utf8Len(member, i, &r);
    if (n == 0) return false;
    char32_t want = lower(static_cast<unsigned char>(field[k]));
    char32_t got = lower(r);
    bool same = got == want || (r == 0x017F && want == 's') || (r == 0x212A && want == 'k');
    if (!same) return false;
    i += n;
    ++k;
  }
  return i == member.size() && k == field.size();
}

void destroyDeep(json::value&& root) {
  // Children are moved out before their container dies, so no destructor recurses.
  std::vector<json::value> stack;
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    json::value v = std::move(stack.back());
    stack.pop_back();
    if (v.is_object()) {
      for (auto& kv : v.get_object()) {
        if (kv.value().is_structured()) stack.push_back(std::move(kv.value()));
      }
    } else if (v.is_array()) {
      for (auto& e : v.get_array()) {
        if (e.is_structured()) stack.push_back(std::move(e));
      }
    }
  }
}

}  // namespace base
