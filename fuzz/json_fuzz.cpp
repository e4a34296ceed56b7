// The reply writer: any value built from the input, with strings of any bytes, is written as
// JSON that parses back to the same value, its strings with U+FFFD for every byte that starts
// no valid UTF-8 sequence; "<", ">", "&", U+2028 and U+2029 never appear unescaped, and
// object keys come out in ascending byte order.
#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "check.h"

namespace json = boost::json;

namespace {

// Reads values from the fuzzer's bytes: one tag byte, then what that kind needs.
struct reader {
  const std::uint8_t* p;
  std::size_t left;

  std::uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  std::string text() {
    std::size_t n = std::min<std::size_t>(byte() % 32, left);
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
  template <typename T>
  T raw() {
    T v{};
    std::size_t n = std::min(sizeof v, left);
    std::memcpy(&v, p, n);
    p += n;
    left -= n;
    return v;
  }
  json::value value(int depth) {
    switch (byte() % (depth < 16 ? 8 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return byte() % 2 == 1;
      case 2:
        return raw<std::int64_t>();
      case 3:
        return raw<std::uint64_t>();
      case 4:
        return raw<double>();
      case 5:
        return json::string(text());
      case 6: {
        json::array a;
        for (int n = byte() % 8; n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        json::object o;
        for (int n = byte() % 8; n > 0; --n) {
          std::string k = text();
          o[k] = value(depth + 1);
        }
        return o;
      }
    }
  }
};

// Well-formed UTF-8 by the Unicode standard's table of byte sequences.
std::size_t validSequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
  unsigned c = at(i);
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  if (c <= 0x7F) return 1;
  if (in(c, 0xC2, 0xDF)) return in(at(i + 1), 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (in(c, 0xE0, 0xEF)) {
    return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (in(c, 0xF0, 0xF4)) {
    return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xBF) && in(at(i + 3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string replaced(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// What the value must read back as; false when two keys of one object become the same key,
// where what comes back depends on which of them the reader keeps.
bool expected(const json::value& v, json::value& want) {
  switch (v.kind()) {
    case json::kind::double_: {
      double d = v.get_double();
      if (!std::isfinite(d)) {
        want = nullptr;
        return true;
      }
      // Exact round trip, checked here because Boost's reader below may be a unit off.
      std::string text;
      base::appendJSONNumber(text, d);
      double back = std::strtod(text.c_str(), nullptr);
      FUZZ_CHECK(back == d && std::signbit(back) == std::signbit(d));
      want = v;
      return true;
    }
    case json::kind::string:
      want = json::string(replaced(v.get_string()));
      return true;
    case json::kind::array: {
      json::array a;
      for (const json::value& e : v.get_array()) {
        json::value w;
        if (!expected(e, w)) return false;
        a.push_back(std::move(w));
      }
      want = std::move(a);
      return true;
    }
    case json::kind::object: {
      json::object o;
      for (const auto& m : v.get_object()) {
        json::value w;
        if (!expected(m.value(), w)) return false;
        if (!o.emplace(replaced(m.key()), std::move(w)).second) return false;
      }
      want = std::move(o);
      return true;
    }
    default:
      want = v;
      return true;
  }
}

// Parsing keeps members in the order of the text: every object's members must come in the
// ascending byte order of the keys as given (the order is decided before replacement).
bool orderKept(const json::value& given, const json::value& back) {
  if (given.is_array()) {
    for (std::size_t i = 0; i < given.get_array().size(); ++i) {
      if (!orderKept(given.get_array()[i], back.get_array()[i])) return false;
    }
  } else if (given.is_object()) {
    std::vector<std::string> keys;
    for (const auto& m : given.get_object()) keys.emplace_back(m.key());
    std::sort(keys.begin(), keys.end());
    std::size_t i = 0;
    for (const auto& m : back.get_object()) {
      if (m.key() != replaced(keys[i])) return false;
      if (!orderKept(given.get_object().at(keys[i]), m.value())) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader r{data, size};
  json::value v = r.value(0);
  std::string text = base::toJSON(v);
  FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA9") == std::string::npos);
  FUZZ_CHECK(replaced(text) == text);

  boost::system::error_code ec;
  json::value back = json::parse(text, ec);
  FUZZ_CHECK(!ec);
  json::value want;
  if (expected(v, want)) {
    FUZZ_CHECK(fuzz::sameValue(back, want));
    FUZZ_CHECK(orderKept(v, back));
  }
  return 0;
}
