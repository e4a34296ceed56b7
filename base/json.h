// JSON as the helper writes and reads it: the reply writer (keys in ascending byte order at
// every depth, "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 as U+FFFD, doubles in
// shortest round-trip form), member-name matching for decoding into records, and deep-value
// helpers that never recurse. Pure functions; callable from any thread.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace base {

// Appends `v` as compact JSON.
void appendJSON(std::string& out, const boost::json::value& v);
// The same for an object, which a value would have to copy first, at every depth.
void appendJSON(std::string& out, const boost::json::object& v);
std::string toJSON(const boost::json::value& v);
// Appends `s` as a JSON string, quotes included.
void appendJSONString(std::string& out, std::string_view s);
// The size of what appendJSONString appends for `s`, without writing it.
std::size_t jsonStringSize(std::string_view s);
// `s` with U+FFFD for each byte that starts no valid UTF-8 sequence, as appendJSONString shows
// it: for text that leaves the helper outside JSON.
std::string validUTF8(std::string_view s);
// Appends a double: shortest round-trip digits, exponent form below 1e-6 and from 1e21
// ("1e-7", "1e+21"), "-0" for negative zero.
void appendJSONNumber(std::string& out, double d);

// Parse options for documents of our peers: deep nesting (10,000 levels) is allowed.
constexpr std::size_t maxDepth = 10000;
boost::json::parse_options parseOptions();

// A member name matches a field name exactly or under simple Unicode case folding (ASCII
// letter case, and U+017F / U+212A for "s" / "k").
bool memberMatches(std::string_view member, std::string_view field);

// Destroys a value of any depth without recursion.
void destroyDeep(boost::json::value&& v);

}  // namespace base
