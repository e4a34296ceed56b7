/*
 * Both scans take the text in 16-byte blocks where SSE2 is there and leave the last 0 to 15 bytes
 * to a loop over single bytes, which does all the work elsewhere. Each rule is therefore written
 * twice, as a byte test and as a block test: change both together, or a byte's verdict would
 * depend on its place in the text.
 */
#include "base/scan.h"

#include <bit>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define BASE_SCAN_SSE2 1
#endif

namespace base {

namespace {

bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

bool base64Byte(unsigned char c) {
  // Setting bit 0x20 folds 'A' to 'Z' (0x41 to 0x5A) onto 'a' to 'z' and brings no other byte into
  // that range.
  unsigned char lower = c | 0x20;
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r' || c == '\n';
}

#ifdef BASE_SCAN_SSE2
// Byte compares are signed: bytes from 0x80 up are negative, below every bound used here.
__m128i between(__m128i v, char lo, char hi) {
  // The compares are strict, hence the bounds one wider; `hi` must stay below 0x7F, or hi + 1
  // wraps to a negative number and nothing matches.
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
}

__m128i is(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// A bit per byte of the 16 at `p`, set for a plain byte.
unsigned plainMask(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i escaped = _mm_or_si128(_mm_or_si128(is(v, '"'), is(v, '\\')),
                                 _mm_or_si128(_mm_or_si128(is(v, '<'), is(v, '>')), is(v, '&')));
  __m128i plain = _mm_andnot_si128(escaped, _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)));
  return static_cast<unsigned>(_mm_movemask_epi8(plain));
}

bool allBase64At(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i letter = between(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
  __m128i ok = _mm_or_si128(letter, between(v, '/', '9'));  // '/' and the digits
  ok = _mm_or_si128(ok, _mm_or_si128(is(v, '+'), is(v, '=')));
  ok = _mm_or_si128(ok, _mm_or_si128(is(v, '\r'), is(v, '\n')));
  return _mm_movemask_epi8(ok) == 0xFFFF;
}
#endif

}  // namespace

std::size_t plainJSONRun(std::string_view s) {
  std::size_t i = 0;
#ifdef BASE_SCAN_SSE2
  for (; i + 16 <= s.size(); i += 16) {
    unsigned mask = plainMask(s.data() + i);
    // The lowest bit is the first byte: a mask of 0xFFF7 has three ones below its first zero, so
    // the run ends at i + 3.
    if (mask != 0xFFFF) return i + static_cast<std::size_t>(std::countr_one(mask));
  }
#endif
  while (i < s.size() && plainByte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool allBase64(std::string_view s) {
  std::size_t i = 0;
#ifdef BASE_SCAN_SSE2
  for (; i + 16 <= s.size(); i += 16) {
    if (!allBase64At(s.data() + i)) return false;
  }
#endif
  for (; i < s.size(); ++i) {
    if (!base64Byte(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace base
