// Small text functions shared by the units: white-space trimming by the Unicode White_Space
// property, as page text and program output are trimmed. Pure; callable from any thread.
#pragma once

#include <string_view>

namespace base {

// `s` without white space at both ends (ASCII white space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

}  // namespace base
