// Reading JSON where it lies. A jsonReader walks one document's objects and arrays by hand and
// reads each value in them with a Boost.JSON parser: as its raw text (a view of the document),
// as a string or an integer, or as an object read into a record from a table of its members.
// A lone UTF-16 surrogate escape ("\ud800" without its pair), which Boost refuses, reads as
// U+FFFD, the way the page's and claude's own readers take it. Pure; a reader is one thread's.
#pragma once

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace base {

// One raw JSON value as text: a copy of its own, or a view of a text that outlives it.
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
  // The text as a string of its own: a copy moved out, a view copied.
  std::string str() && { return isView_ ? std::string(view_) : std::move(owned_); }
  bool operator==(const rawJSON& other) const { return text() == other.text(); }

 private:
  std::string owned_;
  std::string_view view_;
  bool isView_ = false;
};

// What every boost::json::basic_parser handler here shares: no size limits of its own (the
// depth limit and the size of the text bound what is read), and the document and comment
// events, which need nothing.
struct jsonHandler {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// Offsets of the lone surrogate escapes in `text`, ascending. `text` starts outside any
// string.
std::vector<std::size_t> loneSurrogates(std::string_view text);

// What a lone escape is read as: the same length, so offsets into the text keep their meaning.
inline constexpr std::string_view replacementEscape = "\\ufffd";

// Feeds text[from, ...) to the parser `p` with each lone escape (offsets in `lone`, from
// loneSurrogates(text)) read as U+FFFD, until it holds one complete value or fails. Returns the
// bytes used: up to the end of the value and the white space after it, or up to the failure.
template <class Parser>
std::size_t feedValue(Parser& p, std::string_view text, std::size_t from,
                      const std::vector<std::size_t>& lone, boost::system::error_code& ec) {
  static constexpr char nothing = 0;
  std::size_t pos = from;
  auto next = std::lower_bound(lone.begin(), lone.end(), from);
  for (;;) {
    std::size_t stop = next != lone.end() ? *next : text.size();
    if (pos < stop) {
      pos += p.write_some(true, text.data() + pos, stop - pos, ec);
      if (ec || p.done()) return pos - from;
    }
    if (next == lone.end()) break;
    pos += p.write_some(true, replacementEscape.data(), replacementEscape.size(), ec);
    if (ec || p.done()) return pos - from;
    ++next;
  }
  p.write_some(false, &nothing, 0, ec);
  return pos - from;
}

// Whether the parser `p` took all of `text` as exactly one value.
template <class Parser>
bool feedWhole(Parser& p, std::string_view text) {
  boost::system::error_code ec;
  std::size_t used = feedValue(p, text, 0, loneSurrogates(text), ec);
  return !ec && p.done() && used == text.size();
}

class jsonReader;

// One member of a record: its name, and how its value is read into the record.
template <class Record>
struct jsonField {
  std::string_view name;
  void (*read)(jsonReader& in, Record& record);
};

// A cursor over one JSON text. Each read takes the value at the cursor and moves past it and
// the white space after it. A failure of the text (syntax, depth, a value cut short) ends the
// reading: later reads do nothing. A value of an unwanted kind is refused: the first refusal
// is kept and reading goes on, so that a failure further on is what is reported.
class jsonReader {
 public:
  // `text` must outlive the reader and the views it hands out. A value that does not end
  // within the text fails with `endError`.
  explicit jsonReader(std::string_view text, std::string_view endError = "unexpected end of input");

  // The first character of the value at the cursor; 0 at the end of the text.
  char peek();
  // Whether the values read were all of the text.
  bool atEnd() const { return pos_ >= text_.size(); }
  // The first failure, else the first refusal, else ok; with the offset of a failure.
  Status status() const;

  // Moves past the value, checking its syntax and depth.
  void skip();
  // The value as it is written, white space around it left out: a view of the text, or a copy
  // where a lone escape had to be overwritten.
  rawJSON raw();
  // A string or an integer of 64 bits into `out`; null leaves `out` as it is. Any other value
  // (for an integer also a fraction, an exponent or a number out of range) is refused.
  void text(std::string& out);
  void integer(std::int64_t& out);
  // Each element of an array, read by `element`, which must read exactly one value; null is no
  // elements; any other value is refused. True when an array was read.
  bool list(const std::function<void()>& element);
  // An object into `record`: each member is read by the field it names, matched exactly and
  // failing that without letter case (memberMatches); of two members for one field the later
  // one wins, and a member that names no field is refused. Any other value than an object or
  // null is refused. True when an object was read.
  template <class Record, std::size_t N>
  bool record(const jsonField<Record> (&fields)[N], Record& r) {
    return members([&](std::string_view key) {
      const jsonField<Record>* f = std::find_if(std::begin(fields), std::end(fields),
                                                [&](const auto& x) { return x.name == key; });
      if (f == std::end(fields)) {
        f = std::find_if(std::begin(fields), std::end(fields),
                         [&](const auto& x) { return memberMatches(key, x.name); });
      }
      if (f == std::end(fields)) return false;
      f->read(*this, r);
      return true;
    });
  }
  // Refuses the value at the cursor with `message`, and moves past it.
  void refuse(std::string message);

 private:
  enum class outcome { read, refused, failed };

  bool start();
  void skipSpace();
  // These return false, for the reads to end with.
  bool fail(std::string message);
  bool failEnd();
  bool failAt(std::string_view what, std::size_t at);
  bool enter();
  template <class Parser>
  outcome parse(Parser& p);
  bool key(std::string& out);
  std::size_t writtenLength() const;
  std::string subject() const;
  // Walks the object at the cursor; `member` reads the value of each, false for a name that is
  // no field.
  bool members(const std::function<bool(std::string_view key)>& member);
  // Walks the array or object that `open` opens; `item` reads one element or member, false
  // once reading has failed. Null is no items; another value is refused as not `kind`.
  bool walk(char open, std::string_view kind, const std::function<bool()>& item);

  std::string_view text_;
  std::string_view endError_;
  std::vector<std::size_t> lone_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;             // of the containers walked by hand around the cursor
  const std::string* key_ = nullptr;  // of the member being read
  bool failed_ = false;
  Status failure_;
  Status refusal_;
};

}  // namespace base
