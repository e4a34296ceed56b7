#include "helper/another_copy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <string>

#include "base/os.h"
#include "helper/helper.h"

namespace helper {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The root reply is a few dozen bytes; anything much larger is not it.
constexpr std::uint64_t replyLimit = 64 * 1024;

bool isRootReply(const http::response<http::string_body>& res) {
  if (res.result() != http::status::ok) return false;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(res.body(), ec);
  if (ec || !v.is_object()) return false;
  const auto* name = v.as_object().if_contains("name");
  return name != nullptr && name->is_string() && name->get_string() == helperName;
}

constexpr std::uint32_t loopback = 0x7f000001;

// Told by a listener of our own: whether the system names the owners of sockets at all.
bool ownersNamed() {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor probe(io);
  probe.open(asio::ip::tcp::v4(), ec);
  if (!ec) probe.bind({asio::ip::make_address_v4(loopback), 0}, ec);
  if (!ec) probe.listen(1, ec);
  if (ec) return true;  // then the owner found for the port, or its absence, decides
  auto at = probe.local_endpoint(ec);
  return ec || base::listenerOwner({loopback, at.port()}) != base::SocketOwner::unknown;
}

// Asks GET / and is true only for the helper's own root reply (its "name").
bool answersAsHelper(std::uint16_t port, std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  http::response_parser<http::string_body> parser;
  parser.body_limit(replyLimit);
  bool answered = false;

  // One deadline for connecting, asking and reading together.
  stream.expires_after(limit);
  asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  stream.async_connect(at, [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
        answered = !ec && isRootReply(parser.get());
      });
    });
  });
  io.run();
  return answered;
}

}  // namespace

PortHolder whoHoldsPort(std::uint16_t port, std::chrono::milliseconds limit) {
  switch (base::listenerOwner({loopback, port})) {
    case base::SocketOwner::otherUser:
      return PortHolder::otherUser;
    case base::SocketOwner::unknown:
      // Refused rather than guessed, unless the system tells no one's sockets apart.
      if (ownersNamed()) return PortHolder::otherProgram;
      break;
    case base::SocketOwner::ownUser:
      break;
  }
  return answersAsHelper(port, limit) ? PortHolder::ownCopy : PortHolder::otherProgram;
}

}  // namespace helper
