#include "claude/output.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <charconv>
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

// Builds the kept line's value like Boost's own parser, but reads every number from its text
// with from_chars: Boost 1.81's own conversion can miss the nearest double by a unit in the
// last place, and the event's numbers are passed on as doubles.
struct exactHandler : base::jsonHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // the text of a number that arrives in parts

  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  // The first pieces of a key or a string that arrives in parts.
  bool chars(std::string_view s) {
    st.push_chars(s);
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, error_code&) { return chars(s); }
  bool on_string_part(std::string_view s, std::size_t, error_code&) { return chars(s); }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(std::string_view s, error_code&) {
    number.append(s);
    return true;
  }
  bool pushNumber(std::string_view last) {
    number.append(last);
    double d = 0;
    auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), d);
    // Out of range can only be an underflow here (on_double refuses overflows): the value
    // Boost found, a zero or a subnormal, stands.
    if (err == std::errc::result_out_of_range || end != number.data() + number.size()) {
      number.clear();
      return false;
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view s, error_code&) {
    if (!pushNumber(s)) st.push_double(static_cast<double>(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, std::string_view s, error_code&) {
    if (!pushNumber(s)) st.push_double(static_cast<double>(u));
    return true;
  }
  bool on_double(double d, std::string_view s, error_code& ec) {
    if (!std::isfinite(d)) {
      ec = json::error::exponent_overflow;
      return false;
    }
    if (!pushNumber(s)) st.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
};

}  // namespace

// The sink's parser, kept from line to line with its memory: the values of one line are taken
// from a block that the next line uses again, so none is allocated or freed one by one, and
// a deep value needs no walk to be freed.
struct resultLines::eventReader {
  static constexpr std::size_t room = 64 * 1024;
  std::unique_ptr<unsigned char[]> block{new unsigned char[room]};
  json::monotonic_resource memory{block.get(), room};
  json::basic_parser<exactHandler> parser{base::parseOptions()};
};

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

resultLines::resultLines(std::size_t maxLine, std::size_t maxValues, std::size_t maxWritten)
    : maxLine_(maxLine), maxValues_(maxValues), maxWritten_(maxWritten) {}

resultLines::resultLines(const LineSink* sink) : resultLines() {
  if (sink && sink->fn) sink_ = sink;
}

resultLines::~resultLines() = default;

bool resultLines::add(std::string_view bytes) noexcept {
  try {
    while (!bytes.empty() && (sink_ || !stopped_)) {
      const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
      if (!lf) {
        piece(bytes);
        break;
      }
      std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
      if (lineBytes_ == 0) {
        // A whole line within this read is read where it lies, not copied first.
        lineBytes_ = n;
        if (lineBytes_ > maxLine_) stopped_ = true;
        std::string_view whole = bytes.substr(0, n);
        std::string_view line = base::trimSpace(whole);
        if (!line.empty() && line.front() == '{') {
          // Measured as a line that comes in pieces is: from its first byte that is not white
          // space to its end.
          std::size_t held = whole.size() - static_cast<std::size_t>(line.data() - whole.data());
          read(line, sink_ && held > sink_->limit);
        }
        lineBytes_ = 0;
      } else {
        piece(bytes.substr(0, n));
        endLine();
      }
      bytes.remove_prefix(n + 1);
    }
    if (sink_ && sink_->end) sink_->end();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool resultLines::finish(bool toSink) noexcept {
  try {
    if (!toSink) sink_ = nullptr;
    if (lineBytes_ > 0) endLine();
    if (sink_ && sink_->end) sink_->end();
    std::string().swap(line_);
    reader_.reset();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string resultLines::take() { return std::move(kept_); }

void resultLines::piece(std::string_view bytes) {
  lineBytes_ += bytes.size();
  if (lineBytes_ > maxLine_) stopped_ = true;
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
    case state::dropped:
    case state::skipping:
      break;
  }
  if (state_ != state::candidate) return;
  if (sink_ && line_.size() > sink_->limit) sinkTooLong_ = true;
  if (!wanted()) {
    state_ = state::dropped;
    std::string().swap(line_);
  }
}

void resultLines::endLine() {
  if (state_ == state::candidate) {
    std::string_view line = base::trimSpace(line_);
    read(line, sinkTooLong_ || (sink_ && line.size() > sink_->limit));
  } else if (state_ == state::dropped && sink_) {
    sink_->fn(nullptr);
  }
  release(line_);
  state_ = state::leading;
  sinkTooLong_ = false;
  lineBytes_ = 0;
}

void resultLines::read(std::string_view line, bool tooLongForSink) {
  // Whether the line may be a result, as far as the sink's parse tells: only then is it probed
  // for the bounds of a kept event.
  bool maybeResult = !stopped_;
  if (sink_ && tooLongForSink) {
    sink_->fn(nullptr);
  } else if (sink_) {
    if (!reader_) reader_ = std::make_unique<eventReader>();
    eventReader& r = *reader_;
    bool parsed = false;
    try {
      r.parser.reset();
      r.parser.handler().number.clear();  // what a failed line left
      r.parser.handler().st.reset(json::storage_ptr(&r.memory));
      if (base::feedWhole(r.parser, line)) {
        json::value v = r.parser.handler().st.release();
        if (const json::object* event = v.if_object()) {
          parsed = true;
          const json::value* type = event->if_contains(typeMember);
          maybeResult =
              maybeResult && type && type->is_string() && type->get_string() == resultType;
          sink_->fn(event);
        } else {
          maybeResult = false;
        }
      } else {
        maybeResult = false;
      }
    } catch (const std::bad_alloc&) {
      if (!parsed) sink_->fn(nullptr);
    }
    r.parser.handler().st.reset(json::storage_ptr(&r.memory));
    r.memory.release();
  }
  if (!maybeResult) return;
  switch (probe(line, maxValues_, maxWritten_)) {
    case lineKind::result:
      if (!line_.empty() && line.data() == line_.data()) {
        line_.resize(line.size());
        kept_.swap(line_);
      } else {
        kept_.assign(line);
      }
      break;
    case lineKind::tooLarge:
      stopped_ = true;
      break;
    case lineKind::other:
      break;
  }
}

std::string lastResultLine(std::string_view output, std::size_t maxLine, std::size_t maxValues,
                           std::size_t maxWritten) {
  resultLines lines(maxLine, maxValues, maxWritten);
  lines.add(output);
  lines.finish();
  return lines.take();
}

std::optional<json::object> parseEvent(std::string_view line) {
  json::basic_parser<exactHandler> p(base::parseOptions());
  p.handler().st.reset(json::storage_ptr());
  if (!base::feedWhole(p, line)) return std::nullopt;
  json::value v = p.handler().st.release();
  if (!v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

void tellStarted(const LineSink* sink) noexcept {
  if (!sink || !sink->started) return;
  try {
    sink->started();
  } catch (const std::bad_alloc&) {
  }
}

void endRun(runResult& r, streamTail& out, streamTail& err, resultLines& lines, bool noMemory,
            bool killed, const base::ContextPtr& ctx, base::Status failure) {
  if (!noMemory && !lines.finish(!killed)) noMemory = true;
  r.outStart = out.takeStart();
  r.out = out.take();
  r.err = err.take();
  r.resultLine = lines.take();
  if (noMemory) {
    r.status =
        base::Status::Error(base::Code::outOfMemory, "not enough memory for the program's output");
  } else if (killed) {
    r.status = base::Status::Error(base::Code::failed, base::errText(ctx->err()));
  } else if (!failure.ok()) {
    r.status = std::move(failure);
  } else if (r.exitCode != 0) {
    r.status = base::Status::Error(base::Code::failed, "exit status " + std::to_string(r.exitCode));
  }
}

}  // namespace claude
