#include "helper/result.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <new>

#include "base/json.h"
#include "base/json_read.h"

namespace helper {

namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr std::size_t outputTailBytes = 1500;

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
    // Out of range can only be an underflow here (the probe refused overflows): the value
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

std::optional<json::object> parseObject(std::string_view line) {
  json::basic_parser<exactHandler> p(base::parseOptions());
  p.handler().st.reset(json::storage_ptr());
  if (!base::feedWhole(p, line)) return std::nullopt;
  json::value v = p.handler().st.release();
  if (!v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace

base::Result<std::optional<json::object>> lastResult(std::string_view resultLine) {
  if (resultLine.empty()) return std::optional<json::object>();
  try {
    return parseObject(resultLine);
  } catch (const std::bad_alloc&) {
    return base::Status::Error(base::Code::failed, "not enough memory for its result");
  }
}

std::optional<json::object> parseEvent(std::string_view line) { return parseObject(line); }

std::string tail(std::string_view text, std::size_t n) {
  return std::string(text.size() <= n ? text : text.substr(text.size() - n));
}

std::string outputTail(std::string_view err, std::string_view out) {
  if (out.size() >= outputTailBytes) return tail(out, outputTailBytes);
  std::string s = tail(err, outputTailBytes - out.size());
  s.append(out);
  return s;
}

}  // namespace helper
