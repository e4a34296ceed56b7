// The completion request: decoding the body into a Request (members matched exactly or without
// letter case, unknown members refused), and checkRequest, which checks every member in a
// fixed order, fills in the defaults and turns the content parts into blocks. Pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helper {

// One raw JSON value as text: a copy of its own, or a view of the body of the Request that
// holds it.
class rawJSON {
 public:
  rawJSON() = default;
  rawJSON(std::string text) : owned_(std::move(text)) {}  // NOLINT: implicit on purpose
  rawJSON(const char* text) : owned_(text) {}             // NOLINT: implicit on purpose
  static rawJSON viewOf(std::string_view text) {
    rawJSON r;
    r.view_ = text;
    r.isView_ = true;
    return r;
  }
  std::string_view text() const { return isView_ ? view_ : std::string_view(owned_); }
  bool operator==(const rawJSON& other) const { return text() == other.text(); }

 private:
  std::string owned_;
  std::string_view view_;
  bool isView_ = false;
};

struct Request {
  std::string System;
  std::vector<rawJSON> Content;       // each part's raw JSON text
  std::optional<std::string> Schema;  // the member's raw JSON text, none when absent or null
  std::string Model;
  std::string Effort;
  std::int64_t TimeoutS = 0;
  // The body the request was read from, kept as long as the content parts that view it.
  std::shared_ptr<const std::string> body;

  // Frees the content parts and the body they view: once their blocks are made, the largest
  // part of what a waiting request holds.
  void releaseContent() {
    std::vector<rawJSON>().swap(Content);
    body.reset();
  }
};

struct source {
  std::string Type;
  std::string MediaType;
  std::string Data;
};

struct block {
  std::string Type;
  std::string Text;
  std::optional<source> Source;
};

struct decodeResult {
  Request request;
  std::optional<std::string> error;  // the reader's error text, none on success
};

// Reads one JSON value from the start of `body`; anything after it is not looked at. When the
// value is not complete within `body` and `bodyTooLarge` is set, the error is the body
// reader's too-large error. The request keeps the body, and its content parts are views of it,
// so that a large request is not copied once more (a part with a lone surrogate escape, which
// is read as U+FFFD, is a copy).
decodeResult decodeRequest(std::string body, bool bodyTooLarge);

// On success returns the blocks and has set the request's Effort and TimeoutS to their
// defaulted, clamped values; on failure returns the check's message and no blocks. Each
// content part's text is released once it has been read into its block.
std::pair<std::vector<block>, std::optional<std::string>> checkRequest(Request& request);

// The body reader's error once more than the limit has been read.
inline constexpr std::string_view bodyTooLargeText = "http: request body too large";

}  // namespace helper
