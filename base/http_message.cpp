/*
 * Header names match without case in an ordered list: lookup returns the first match, while set
 * drops all matches and appends.
 */
#include "base/http_message.h"

#include <boost/beast/core/string.hpp>

namespace base {

namespace beast = boost::beast;

std::optional<std::string_view> findHeader(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The view points into `headers` and is valid only while that string stays unchanged.
    if (beast::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void HTTPReply::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return beast::iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace base
