// Reading a finished run's output: the last result event of the stream-json output, and the
// tail of the raw output for the reply. Pure functions.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// The longest line lastResult reads; at a longer one it stops and returns what it has.
inline constexpr std::size_t maxLineBytes = std::size_t{64} << 20;

// The last line that parses as a JSON object whose "type" is the string "result", with its
// numbers as doubles; none when there is none.
std::optional<boost::json::object> lastResult(std::string_view output,
                                              std::size_t maxLine = maxLineBytes);

// `text` when it is at most n bytes long, else its last n bytes.
std::string tail(std::string_view text, std::size_t n);

// The reply's output tail: standard error followed by standard output, at most 1500 bytes.
std::string outputTail(std::string_view err, std::string_view out);

}  // namespace helper
