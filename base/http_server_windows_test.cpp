#include <winsock2.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "base/os.h"

namespace base {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Windows lets a socket with SO_REUSEADDR bind a port another one listens on, unless the
// listener holds it exclusively: with our options a second copy cannot take the port, even when
// it asks to reuse the address.
TEST(ListenOptionsWindows, ExclusiveAndNotReusable) {
  asio::io_context io;
  tcp::acceptor first(io);
  boost::system::error_code ec;
  first.open(tcp::v4(), ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(base::setListenOptions(first.native_handle()), 0) << "setsockopt failed";
  first.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  ASSERT_FALSE(ec) << ec.message();
  first.listen(asio::socket_base::max_listen_connections, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto port = first.local_endpoint().port();

  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "SO_REUSEADDR" : "plain");
    tcp::acceptor second(io);
    second.open(tcp::v4(), ec);
    ASSERT_FALSE(ec);
    second.set_option(tcp::acceptor::reuse_address(reuse), ec);
    ASSERT_FALSE(ec);
    second.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    EXPECT_TRUE(ec == asio::error::address_in_use || ec == asio::error::access_denied)
        << ec.message();
  }
}

}  // namespace
}  // namespace base
