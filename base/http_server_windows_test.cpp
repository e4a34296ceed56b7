#include <winsock2.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "base/listen_options.h"

namespace base {
namespace {

int option(boost::asio::ip::tcp::acceptor& a, int name) {
  BOOL on = FALSE;
  int size = sizeof on;
  EXPECT_EQ(::getsockopt(a.native_handle(), SOL_SOCKET, name, reinterpret_cast<char*>(&on), &size),
            0);
  return on;
}

// Windows lets a socket with SO_REUSEADDR bind a port another one listens on, unless the
// listener holds it exclusively: the listening socket must be exclusive and not reusable.
TEST(ListenOptionsWindows, ExclusiveAndNotReusable) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4(), ec);
  ASSERT_FALSE(ec);
  ASSERT_FALSE(setListenOptions(a)) << "setsockopt failed";
  EXPECT_TRUE(option(a, SO_EXCLUSIVEADDRUSE));
  EXPECT_FALSE(option(a, SO_REUSEADDR));
}

}  // namespace
}  // namespace base
