#include "base/text.h"

#include <cstddef>

namespace base {

namespace {

// Length of the white-space character that starts at s[i], 0 when there is none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned char c = b(i);
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return b(i + 1) == 0x85 || b(i + 1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return b(i + 1) == 0x9A && b(i + 2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b(i + 1) == 0x80) {
        unsigned char d = b(i + 2);
        return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
      }
      return b(i + 1) == 0x81 && b(i + 2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b(i + 1) == 0x80 && b(i + 2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space character that ends just before s[end], 0 when there is none.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0, end = s.size();
  while (start < end) {
    std::size_t n = spaceAt(s.substr(0, end), start);
    if (n == 0) break;
    start += n;
  }
  while (end > start) {
    std::size_t n = spaceBefore(s.substr(start, end - start), end - start);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::string lowerASCII(std::string s) {
  for (char& c : s) c = lowerASCII(c);
  return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace base
