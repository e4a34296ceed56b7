#include "claude/output.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"
#include "base/text.h"
#include "claude/contract.h"

namespace claude {

namespace {

namespace json = boost::json;
using boost::system::error_code;

// A line that has no use for its room any more gives it back when that room is large: one long
// line must not keep its memory for the rest of the run.
constexpr std::size_t keptRoom = 1 << 20;

void release(std::string& s) {
  s.clear();
  if (s.capacity() > keptRoom) std::string().swap(s);
}

// Reads a line without building it: whether it is an object whose last top-level "type"
// member is the string "result", how many values it holds, and at most how many bytes it takes
// once written back (escaped strings, numbers as the reply writes them, one separator a value).
struct resultProbe : base::jsonHandler {
  int depth = 0;
  bool typeNext = false;  // the value being read is a top-level "type"
  bool isResult = false;
  std::size_t values = 0;
  std::size_t written = 0;
  std::string key;   // the first bytes of a top-level key, enough to compare
  std::string type;  // the first bytes of that "type" value, enough to compare

  // Any value but a string makes the member no result.
  bool other() {
    if (depth == 1 && typeNext) isResult = typeNext = false;
    return true;
  }
  bool value() {
    ++values;
    ++written;  // its separator
    return other();
  }
  bool number(double d) {
    std::string form;
    base::appendJSONNumber(form, d);
    written += form.size();
    return value();
  }
  bool open() {
    value();
    written += 2;
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) { return open(); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  void typePart(std::string_view s) {
    if (depth == 1 && typeNext && type.size() <= resultType.size()) {
      type.append(s.substr(0, resultType.size() + 1));
    }
  }
  bool on_string_part(std::string_view s, std::size_t n, error_code&) {
    written += base::jsonStringSize(s);  // its quotes too: a byte or two over
    if (s.size() == n) type.clear();
    typePart(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t n, error_code&) {
    ++values;
    written += base::jsonStringSize(s) + 1;
    if (s.size() == n) type.clear();
    typePart(s);
    if (depth == 1 && typeNext) {
      isResult = type == resultType;
      typeNext = false;
    }
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t n, error_code&) {
    written += base::jsonStringSize(s) + 1;  // and its colon
    if (depth == 1) {
      if (s.size() == n) key.clear();
      if (key.size() <= typeMember.size()) key.append(s.substr(0, typeMember.size() + 1));
    }
    return true;
  }
  bool on_key(std::string_view s, std::size_t n, error_code& ec) {
    on_key_part(s, n, ec);
    if (depth == 1) typeNext = key == typeMember;
    return true;
  }
  bool on_number_part(std::string_view, error_code&) { return other(); }
  bool on_int64(std::int64_t v, std::string_view, error_code&) {
    return number(static_cast<double>(v));
  }
  bool on_uint64(std::uint64_t v, std::string_view, error_code&) {
    return number(static_cast<double>(v));
  }
  // A number beyond the double range has no value to pass on: the line does not parse.
  bool on_double(double d, std::string_view, error_code& ec) {
    if (!std::isfinite(d)) {
      ec = json::error::exponent_overflow;
      return false;
    }
    return number(d);
  }
  bool on_bool(bool, error_code&) {
    written += 5;
    return value();
  }
  bool on_null(error_code&) {
    written += 4;
    return value();
  }
};

enum class lineKind { other, result, tooLarge };

lineKind probe(std::string_view line, std::size_t maxValues, std::size_t maxWritten) {
  json::basic_parser<resultProbe> p(base::parseOptions());
  if (!base::feedWhole(p, line) || !p.handler().isResult) return lineKind::other;
  const resultProbe& h = p.handler();
  return h.values > maxValues || h.written > maxWritten ? lineKind::tooLarge : lineKind::result;
}

}  // namespace

bool streamTail::add(std::string_view bytes) noexcept {
  try {
    if (start_.size() < keptTailBytes) {
      start_.append(bytes.substr(0, keptTailBytes - start_.size()));
    }
    if (bytes.size() >= keptTailBytes) {
      buf_.assign(bytes.substr(bytes.size() - keptTailBytes));
      return true;
    }
    // Cut back only now and then, so each byte is moved at most once.
    if (buf_.size() + bytes.size() > 2 * keptTailBytes) {
      buf_.erase(0, buf_.size() + bytes.size() - keptTailBytes);
    }
    buf_.append(bytes);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string streamTail::take() {
  if (buf_.size() > keptTailBytes) buf_.erase(0, buf_.size() - keptTailBytes);
  return std::move(buf_);
}

bool resultLines::add(std::string_view bytes) noexcept {
  try {
    while (!bytes.empty() && state_ != state::stopped) {
      const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
      std::size_t n =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
      if (!piece(bytes.substr(0, n))) return true;
      if (!lf) break;
      endLine();
      bytes.remove_prefix(n + 1);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool resultLines::finish() noexcept {
  try {
    if (state_ != state::stopped && lineBytes_ > 0) endLine();
    release(line_);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string resultLines::take() { return std::move(kept_); }

// False once lines are no longer read.
bool resultLines::piece(std::string_view bytes) {
  lineBytes_ += bytes.size();
  if (lineBytes_ > maxLine_) {
    state_ = state::stopped;
    std::string().swap(line_);
    return false;
  }
  switch (state_) {
    case state::leading: {
      // White space is dropped as it comes; a character that may be the start of a wide
      // space waits for the bytes that tell.
      line_.append(bytes);
      std::string_view rest = base::trimSpace(line_);
      if (rest.empty()) {
        line_.clear();
        break;
      }
      line_.erase(0, static_cast<std::size_t>(rest.data() - line_.data()));
      if (static_cast<unsigned char>(line_[0]) >= 0x80 && line_.size() < 3) break;
      if (line_[0] == '{') {
        state_ = state::candidate;
      } else {
        state_ = state::skipping;
        line_.clear();
      }
      break;
    }
    case state::candidate:
      line_.append(bytes);
      break;
    case state::skipping:
    case state::stopped:
      break;
  }
  return true;
}

void resultLines::endLine() {
  if (state_ == state::candidate) {
    std::string_view line = base::trimSpace(line_);
    switch (probe(line, maxValues_, maxWritten_)) {
      case lineKind::result:
        line_.resize(line.size());
        kept_.swap(line_);
        break;
      case lineKind::tooLarge:
        state_ = state::stopped;
        std::string().swap(line_);
        return;
      case lineKind::other:
        break;
    }
  }
  release(line_);
  state_ = state::leading;
  lineBytes_ = 0;
}

std::string lastResultLine(std::string_view output, std::size_t maxLine, std::size_t maxValues,
                           std::size_t maxWritten) {
  resultLines lines(maxLine, maxValues, maxWritten);
  lines.add(output);
  lines.finish();
  return lines.take();
}

bool lineFeed::add(std::string_view bytes) noexcept {
  if (!sink_) return true;
  try {
    while (!bytes.empty()) {
      const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
      std::size_t n =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
      piece(bytes.substr(0, n));
      if (!lf) break;
      endLine();
      bytes.remove_prefix(n + 1);
    }
    if (sink_->end) sink_->end();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Holds a line only while it may be one to hand on: from its first "{", up to the limit.
void lineFeed::piece(std::string_view bytes) {
  if (skipping_ || tooLong_) return;
  if (line_.empty()) {
    std::string_view rest = base::trimSpace(bytes);
    if (rest.empty()) return;
    // White space at the start goes (a wide space is not "{" either).
    bytes.remove_prefix(static_cast<std::size_t>(rest.data() - bytes.data()));
    if (bytes.front() != '{') {
      skipping_ = true;
      return;
    }
  }
  if (line_.size() + bytes.size() > sink_->limit) {
    tooLong_ = true;
    std::string().swap(line_);
    return;
  }
  line_.append(bytes);
}

bool lineFeed::finish() noexcept {
  if (!sink_) return true;
  try {
    if (tooLong_ || !line_.empty()) endLine();
    if (sink_->end) sink_->end();
    std::string().swap(line_);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void lineFeed::endLine() {
  if (tooLong_) {
    sink_->fn(std::string_view(), true);
  } else if (!line_.empty()) {
    sink_->fn(base::trimSpace(line_), false);
  }
  tooLong_ = skipping_ = false;
  // A large line's buffer goes; a small one is kept for the next.
  if (line_.capacity() > 65536) {
    std::string().swap(line_);
  } else {
    line_.clear();
  }
}

void endRun(runResult& r, streamTail& out, streamTail& err, resultLines& lines, bool noMemory,
            bool killed, const base::ContextPtr& ctx, std::optional<std::string> failure) {
  if (!noMemory && !lines.finish()) noMemory = true;
  r.outStart = out.takeStart();
  r.out = out.take();
  r.err = err.take();
  r.resultLine = lines.take();
  if (noMemory) {
    r.status =
        base::Status::Error(base::Code::outOfMemory, "not enough memory for the program's output");
  } else if (killed) {
    r.status = base::Status::Error(base::Code::failed, base::errText(ctx->err()));
  } else if (failure) {
    r.status = base::Status::Error(base::Code::failed, std::move(*failure));
  } else if (r.exitCode != 0) {
    r.status = base::Status::Error(base::Code::failed, "exit status " + std::to_string(r.exitCode));
  }
}

}  // namespace claude
