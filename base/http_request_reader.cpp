#include "base/http_request_reader.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <vector>

#include "base/os.h"
#include "base/text.h"

namespace base {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

requestReader::requestReader(std::size_t headerLimit, std::size_t bodyLimit, std::size_t fieldLimit)
    : headerLimit_(headerLimit),
      bodyLimit_(bodyLimit),
      fieldLimit_(fieldLimit),
      declared_(bodyLimit) {
  body_limit(boost::none);  // take() keeps the limit, so that a body is cut rather than refused
  // One past our limit, so that a header of exactly the limit still parses and is counted.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit + 1, UINT32_MAX)));
}

void requestReader::on_request_impl(http::verb, beast::string_view method,
                                    beast::string_view target, int v, error_code&) {
  request.method.assign(method.data(), method.size());
  request.target.assign(target.data(), target.size());
  version = v;
}

void requestReader::on_field_impl(http::field, beast::string_view name, beast::string_view value,
                                  error_code& ec) {
  // Trailers are not headers, but their bytes count against the same limit.
  if (is_header_done()) return count(name.size() + value.size() + 4, ec);
  if (request.headers.size() >= fieldLimit_) {
    overHeaderLimit = true;
    ec = http::error::header_limit;
    return;
  }
  request.headers.emplace_back(std::string(name.data(), name.size()),
                               std::string(value.data(), value.size()));
}

void requestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  declaredTooLarge_ = length && *length > bodyLimit_;
  if (length) declared_ = static_cast<std::size_t>(std::min<std::uint64_t>(*length, bodyLimit_));
}

std::size_t requestReader::on_body_impl(beast::string_view body, error_code& ec) {
  return take(body, ec);
}

void requestReader::on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                                         error_code& ec) {
  // The size line's own few bytes are left out: only what a client can make long counts.
  count(extensions.size(), ec);
}

std::size_t requestReader::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              error_code& ec) {
  return take(body, ec);
}

std::size_t requestReader::parse(boost::asio::const_buffer bytes, error_code& ec) {
  bool inHeader = !is_header_done();
  std::size_t n = put(bytes, ec);
  // What the parser takes once the header is done is counted by the hooks (chunk extensions,
  // trailers); the rest is body.
  if (inHeader && (!ec || ec == http::error::need_more) && !countHeader(n, 0)) {
    ec = http::error::header_limit;
  }
  return n;
}

bool requestReader::countHeader(std::size_t parsed, std::size_t waiting) {
  headerBytes_ += parsed;
  if (headerBytes_ + waiting <= headerLimit_) return true;
  overHeaderLimit = true;
  return false;
}

void requestReader::count(std::size_t n, error_code& ec) {
  if (!countHeader(n, 0)) ec = http::error::header_limit;
}

std::size_t requestReader::take(beast::string_view body, error_code& ec) {
  std::string& b = request.body;
  std::size_t n = std::min(bodyLimit_ - b.size(), body.size());
  if (b.size() + n > b.capacity()) {
    // Doubling, as append would, but never past the declared length.
    std::size_t room =
        std::max(std::min(declared_, std::max(2 * b.capacity(), b.size() + n)), b.size() + n);
    if (share && room > share->size() && !share->resize(room)) {
      overBudget = true;
      ec = http::error::body_limit;
      return 0;
    }
    base::reserveLarge(b, room);
  }
  b.append(body.data(), n);
  // A declared length past the limit is known to be too large once the limit is reached;
  // waiting for one more byte could wait for a client that sends no more until answered.
  if (n < body.size() || (declaredTooLarge_ && b.size() == bodyLimit_)) {
    tooLarge = true;
    ec = http::error::body_limit;
  }
  return n;
}

bool requestReader::bareLineFeed(std::string_view unparsed) const {
  if (!chunked() || !is_header_done()) return false;
  for (std::size_t i = unparsed.find('\n'); i != std::string_view::npos;
       i = unparsed.find('\n', i + 1)) {
    if (i == 0 || unparsed[i - 1] != '\r') return true;
  }
  return false;
}

namespace {

// The authority of an absolute-form target ("http://host:port/p"), or none for other forms.
std::optional<std::string_view> authority(std::string_view target) {
  if (target.starts_with('/')) return std::nullopt;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme > target.find_first_of("/?")) return std::nullopt;
  target.remove_prefix(scheme + 3);
  return target.substr(0, target.find_first_of("/?"));
}

}  // namespace

std::optional<std::string> requestPath(std::string_view target) {
  std::string_view path = target;
  if (auto host = authority(target)) {
    path = target.substr(static_cast<std::size_t>(host->data() + host->size() - target.data()));
  }
  path = path.substr(0, path.find('?'));
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    int hi = i + 2 < path.size() ? hexValue(path[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(path[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Status checkHeader(requestReader& reader) {
  HTTPRequest& r = reader.request;
  auto path = requestPath(r.target);
  if (!path) return Status::Error(Code::invalid, "a malformed escape in the target");
  r.path = std::move(*path);

  // One Host, and in HTTP/1.1 exactly one: a second one would let two checks see two hosts.
  std::size_t hosts = 0;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : r.headers) {
    if (beast::iequals(name, "Host")) {
      ++hosts;
      r.host = value;
    } else if (beast::iequals(name, "Transfer-Encoding")) {
      for (auto coding : http::token_list(value))
        codings.emplace_back(coding.data(), coding.size());
    }
  }
  if (hosts > 1) return Status::Error(Code::invalid, "more than one Host");
  if (hosts == 0 && reader.version >= 11) return Status::Error(Code::invalid, "no Host");
  if (auto host = authority(r.target)) r.host = *host;

  // Only "chunked" alone is a framing we read. A coding list that does not end in it leaves the
  // body's end unknown, and whatever the client sent next would be read as another request.
  if (!codings.empty()) {
    auto chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
    if (!chunked(codings.back())) {
      return Status::Error(Code::invalid, "a transfer coding that does not end in chunked");
    }
    if (std::count_if(codings.begin(), codings.end(), chunked) > 1) {
      return Status::Error(Code::invalid, "chunked more than once");
    }
    if (codings.size() > 1) return Status::Error(Code::unsupported, "a transfer coding");
  }
  return Status::Ok();
}

}  // namespace base
