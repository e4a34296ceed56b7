// Options for the listening socket, set between open and bind: the one place where the listener
// differs by platform (POSIX reuses an address left in TIME_WAIT; Windows must forbid a second
// bind of the same port). Called by the server once per Listen, on the caller's thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace base {

boost::system::error_code setListenOptions(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace base
