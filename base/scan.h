// Byte scans over megabytes of text (base64 pictures): sixteen bytes at a time where the
// processor has SSE2, as every x86-64 does, else one byte at a time. Pure functions; callable
// from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// The length of the run at the start of `s` of bytes that a JSON string holds as they are:
// 0x20 to 0x7F except '"', '\\', '<', '>' and '&'.
std::size_t plainJSONRun(std::string_view s);

// Every byte of `s` is an ASCII letter, a digit, '+', '/', '=', CR or LF.
bool allBase64(std::string_view s);

}  // namespace base
