/*
 * One scan records where each unpaired surrogate escape starts; patching then binary-searches
 * those ascending offsets, so a slice is corrected without being scanned again.
 */
#include "base/json_feed.h"

#include <cstring>

namespace base {

namespace {

// Gives -1 when fewer than four characters remain or one is no hex digit; "00e9" gives 233.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::vector<std::size_t> loneSurrogates(std::string_view text) {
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

void patchLoneSurrogates(std::string& copy, std::size_t from,
                         const std::vector<std::size_t>& lone) {
  // An escape cut by either end of the slice stays: with from 10 and size 8, offset 12 is patched,
  // 13 is not.
  for (auto it = std::lower_bound(lone.begin(), lone.end(), from);
       it != lone.end() && *it + replacementEscape.size() <= from + copy.size(); ++it) {
    copy.replace(*it - from, replacementEscape.size(), replacementEscape);
  }
}

}  // namespace base
