// The completion request: decoding the body into a Request (members matched exactly or without
// letter case, unknown members refused), and checkRequest, which checks every member in a
// fixed order, fills in the defaults and turns the content parts into blocks. Pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/status.h"
#include "claude/contract.h"

namespace helper {

struct Request {
  std::string System;
  std::vector<base::rawJSON> Content;  // each part's raw JSON text
  std::optional<std::string> Schema;   // the member's raw JSON text, none when absent or null
  std::string Model;
  std::string Effort;
  std::int64_t TimeoutS = 0;
  // The body the request was read from, kept as long as the content parts that view it.
  std::shared_ptr<const std::string> body;

  // Frees the content parts and the body they view: once their blocks are made, the largest
  // part of what a waiting request holds.
  void releaseContent() {
    std::vector<base::rawJSON>().swap(Content);
    body.reset();
  }
};

// A content part as checkRequest hands it on: what claude is given.
using source = claude::source;
using block = claude::block;

// Reads one JSON value from the start of `body`; anything after it is not looked at. When the
// value is not complete within `body` and `bodyTooLarge` is set, the error is the body
// reader's too-large error. The request keeps the body, and its content parts are views of it,
// so that a large request is not copied once more (a part with a lone surrogate escape, which
// is read as U+FFFD, is a copy).
base::Result<Request> decodeRequest(std::string body, bool bodyTooLarge);

// On success returns the blocks, in the order of the content parts, and sets the request's
// Effort and TimeoutS to their defaulted, clamped values; on failure returns the check's
// message and leaves the request as it was.
base::Result<std::vector<block>> checkRequest(Request& request);

// The body reader's error once more than the limit has been read.
inline constexpr std::string_view bodyTooLargeText = "http: request body too large";

}  // namespace helper
