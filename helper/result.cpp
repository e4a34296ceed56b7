/*
 * Turns a kept result line into an event, and joins the ends of both output streams within one
 * limit, serving standard output first.
 */
#include "helper/result.h"

#include <new>

#include "claude/output.h"

namespace helper {

namespace {

namespace json = boost::json;

constexpr std::size_t outputTailBytes = 1500;

}  // namespace

base::Result<std::optional<json::object>> lastResult(std::string_view resultLine) {
  if (resultLine.empty()) return std::optional<json::object>();
  try {
    return claude::parseEvent(resultLine);
  } catch (const std::bad_alloc&) {
    return base::Status::Error(base::Code::failed, "not enough memory for its result");
  }
}

std::string tail(std::string_view text, std::size_t n) {
  return std::string(text.size() <= n ? text : text.substr(text.size() - n));
}

std::string outputTail(std::string_view err, std::string_view out) {
  if (out.size() >= outputTailBytes) return tail(out, outputTailBytes);
  // Standard error gets only the room left over: with 1499 bytes of output, its last byte.
  std::string s = tail(err, outputTailBytes - out.size());
  s.append(out);
  return s;
}

}  // namespace helper
