// The result line a run keeps as its output arrives in pieces, read with a streaming probe,
// against the plain reading of the whole output: split at line feeds, trim, parse every line
// that begins with "{" into a value, keep the last object whose "type" is "result". The first
// byte sets a small line limit now and then, and the size of the pieces.
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "check.h"
#include "claude/output.h"
#include "helper/result.h"
#include "tests/json_numbers.h"

namespace json = boost::json;

namespace {

// A number beyond the double range reads as an infinity here; the helper skips its line.
bool hasInfinity(const json::value& root) {
  std::vector<const json::value*> todo{&root};
  while (!todo.empty()) {
    const json::value* v = todo.back();
    todo.pop_back();
    if (v->is_double() && !std::isfinite(v->get_double())) return true;
    if (v->is_object()) {
      for (const auto& kv : v->get_object()) todo.push_back(&kv.value());
    } else if (v->is_array()) {
      for (const auto& e : v->get_array()) todo.push_back(&e);
    }
  }
  return false;
}

std::optional<json::object> plainLastResult(std::string_view out, std::size_t maxLine) {
  std::optional<json::object> kept;
  while (!out.empty()) {
    std::size_t lf = out.find('\n');
    std::string_view line = out.substr(0, lf);
    if (line.size() > maxLine) break;
    out = lf == std::string_view::npos ? std::string_view() : out.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trimSpace(line);
    if (line.empty() || line.front() != '{') continue;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec, {}, base::parseOptions());
    if (ec || !v.is_object() || hasInfinity(v)) continue;
    const json::value* type = v.get_object().if_contains("type");
    if (type && type->is_string() && type->get_string() == "result") {
      testjson::numbersToDouble(v);
      kept = std::move(v.get_object());
    }
  }
  return kept;
}

// A \u escape of a surrogate: the helper reads a lone one as U+FFFD, Boost's plain parser
// refuses it, so the two readings may differ there by design.
bool hasSurrogateEscape(std::string_view s) {
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t maxLine = data[0] < 16 ? data[0] * 8 : claude::maxLineBytes;
  std::size_t piece = data[0] % 2 == 0 ? size : 1 + data[0] % 7;
  std::string_view out(reinterpret_cast<const char*>(data + 1), size - 1);
  claude::resultLines lines(maxLine);
  for (std::size_t i = 0; i < out.size(); i += piece) FUZZ_CHECK(lines.add(out.substr(i, piece)));
  FUZZ_CHECK(lines.finish());
  std::optional<json::object> got = std::move(helper::lastResult(lines.take()).value());
  if (got) FUZZ_CHECK(got->at("type") == "result");
  if (hasSurrogateEscape(out)) return 0;
  std::optional<json::object> want = plainLastResult(out, maxLine);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (got) FUZZ_CHECK(fuzz::sameValue(*got, *want));
  return 0;
}
