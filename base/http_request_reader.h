// Reading one request off the wire: a Beast parser that keeps header fields in the order
// received and the body up to a limit, counts chunk extensions and trailers against the header
// limit, and the checks of the header that HTTP/1.1 asks of a server (Host, Transfer-Encoding,
// the target). Used by one connection's session at a time, on its I/O thread.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_message.h"
#include "base/status.h"

namespace base {

class requestReader final : public boost::beast::http::basic_parser<true> {
 public:
  requestReader(std::size_t headerLimit, std::size_t bodyLimit, std::size_t fieldLimit);

  HTTPRequest request;
  int version = 0;
  bool tooLarge = false;  // the body reached the limit and was cut there
  // Set when a parse error came from our own limits (header bytes, header fields) rather than
  // the syntax: the reply is 431.
  bool overHeaderLimit = false;

  // Set when the body's room could not grow within `share`: the reply is "busy".
  bool overBudget = false;
  // The share of the memory budget that the body's room is counted in; none: not counted.
  Share* share = nullptr;

  // Parses what it can of `bytes` (put), and counts what it took of the header. A header past
  // the limit is the error header_limit, with overHeaderLimit set.
  std::size_t parse(boost::asio::const_buffer bytes, boost::system::error_code& ec);
  // Whether bytes waiting unparsed, which can only be header bytes (the rest of the header, a
  // chunk line, the trailers), still fit the header limit; else overHeaderLimit is set.
  bool headerFits(std::size_t waiting) { return countHeader(0, waiting); }

  // Whether unparsed bytes waiting for the end of a chunk line or the trailers hold a line
  // ended by a bare line feed: the parser would wait for the CR LF forever.
  bool bareLineFeed(std::string_view unparsed) const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v,
                       boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::system::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t take(boost::beast::string_view body, boost::system::error_code& ec);
  // The one place header bytes are counted and held to the limit: `parsed` more of them (of the
  // header, a chunk's extensions, a trailer), with `waiting` more to come; false past it.
  bool countHeader(std::size_t parsed, std::size_t waiting);
  void count(std::size_t n, boost::system::error_code& ec);

  std::size_t headerLimit_, bodyLimit_, fieldLimit_;
  std::size_t headerBytes_ = 0;  // of the header and of every chunk line and trailer
  std::size_t declared_ = 0;     // the declared length within the limit, else the limit
  bool declaredTooLarge_ = false;
};

// The path of a request target (origin form "/p?q", absolute form "http://host/p?q", or "*"),
// percent-decoded and without the query; none when an escape is malformed.
std::optional<std::string> requestPath(std::string_view target);

// Checks a complete header and fills in the request's path and host. A header to refuse is
// invalid (a 400 reply), or unsupported for a transfer coding not implemented (501).
Status checkHeader(requestReader& reader);

}  // namespace base
