#include "base/listen_options.h"

namespace base {

// SO_REUSEADDR lets a restarted helper bind while old connections linger in TIME_WAIT; on POSIX
// it never lets two sockets listen on the same port, so a second copy still gets EADDRINUSE.
boost::system::error_code setListenOptions(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  return ec;
}

}  // namespace base
