// Feeding JSON text to a Boost.JSON parser so that a lone UTF-16 surrogate escape ("\ud800"
// without its pair), which Boost refuses, reads as U+FFFD, the way the page's and the
// program's other JSON readers take it. Pure functions; callable from any thread.
#pragma once

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Offsets of the lone surrogate escapes in `text`, ascending. `text` starts outside any
// string; a backslash outside strings already makes the text invalid JSON, so the scan only
// has to pair up escapes.
std::vector<std::size_t> loneSurrogates(std::string_view text);

// What a lone escape is read as: the same length, so offsets into the text keep their meaning.
inline constexpr std::string_view replacementEscape = "\\ufffd";

// Overwrites the lone escapes that fall into `copy`, which holds text[from, from + size).
void patchLoneSurrogates(std::string& copy, std::size_t from, const std::vector<std::size_t>& lone);

// Feeds text[from, ...) with each lone escape (offsets in `lone`, from loneSurrogates(text))
// replaced, until the parser holds one complete value or fails. `write(data, size, more, ec)`
// is a write_some of the parser and `done()` its done(). Returns the bytes used: up to the end
// of the value and the white space after it, or up to the failure.
template <class Write, class Done>
std::size_t feedValue(std::string_view text, std::size_t from, const std::vector<std::size_t>& lone,
                      Write&& write, Done&& done, boost::system::error_code& ec) {
  static constexpr char nothing = 0;
  std::size_t pos = from;
  auto next = std::lower_bound(lone.begin(), lone.end(), from);
  for (;;) {
    std::size_t stop = next != lone.end() ? *next : text.size();
    if (pos < stop) {
      pos += write(text.data() + pos, stop - pos, true, ec);
      if (ec || done()) return pos - from;
    }
    if (next == lone.end()) break;
    pos += write(replacementEscape.data(), replacementEscape.size(), true, ec);
    if (ec || done()) return pos - from;
    ++next;
  }
  write(&nothing, 0, false, ec);
  return pos - from;
}

}  // namespace base
