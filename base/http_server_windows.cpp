#include "base/listen_options.h"

#include <winsock2.h>

namespace base {

// On Windows SO_REUSEADDR would let a second copy bind the port we listen on, so it stays off;
// SO_EXCLUSIVEADDRUSE makes that second bind fail with WSAEADDRINUSE instead.
boost::system::error_code setListenOptions(boost::asio::ip::tcp::acceptor& acceptor) {
  BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
    return boost::system::error_code(::WSAGetLastError(), boost::system::system_category());
  }
  return {};
}

}  // namespace base
