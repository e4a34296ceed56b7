// What the reply makes of a finished run's output: the result event of the line the run kept,
// and the tail of the raw output. Pure functions.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace helper {

// The event of the result line a run kept (runResult::resultLine), with its numbers as
// doubles; none for an empty line. Fails (Code::failed) when there was no memory to build it.
base::Result<std::optional<boost::json::object>> lastResult(std::string_view resultLine);

// `text` when it is at most n bytes long, else its last n bytes.
std::string tail(std::string_view text, std::size_t n);

// The reply's output tail: standard error followed by standard output, at most 1500 bytes.
std::string outputTail(std::string_view err, std::string_view out);

}  // namespace helper
