// Small text functions shared by the units: white-space trimming by the Unicode White_Space
// property, as page text and program output are trimmed; ASCII letter case and hex digits, as
// protocols and Windows names read them; joining a list. Pure; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `s` without white space at both ends (ASCII white space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

// A to Z as a to z; every other byte as it is.
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string lowerASCII(std::string s);
// Equal when A to Z and a to z are taken as the same letters.
bool equalFoldASCII(std::string_view a, std::string_view b);

// The value of a hex digit (either case), -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The items of any range of strings with `sep` between them.
template <typename Strings>
std::string join(const Strings& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    out += item;
  }
  return out;
}

}  // namespace base
