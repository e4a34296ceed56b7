// HTTP/1.1 listener on Boost.Beast: keep-alive, header, body and idle time limits, size limits,
// a bound on open connections, and only the connections of the user who runs it. A handler never
// touches a socket: its header step runs on the I/O thread and must not block; its serving step
// runs on a thread of its own and may block until the request's context ends, which happens when
// the client goes away. Its options (ServerOptions) sit with its values, in http_message.h.
#pragma once

#include <cstdint>
#include <memory>

#include "base/http_message.h"
#include "base/status.h"

namespace base {

class Server {
 public:
  // Opens, binds and listens. Fails with Code::inUse when the port is taken, else with
  // Code::failed; the message is the system's.
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);
  // Destroy only after run() has returned (or was never called): cancels the contexts of the
  // requests still being served and waits until each is answered.
  virtual ~Server() = default;
  // The port actually bound.
  virtual std::uint16_t port() const = 0;
  // Whether connections of other users are closed at once, unread: false only where the
  // system names no owner even for this listener (Wine 8), and so cannot tell users apart.
  virtual bool checksPeerUser() const = 0;
  // Serves until stop(); blocks.
  virtual void run() = 0;
  // Stops accepting and makes run() return once the replies and streams being written are
  // sent (for a few seconds at most); from any thread. Handlers still running finish on their
  // own.
  virtual void stop() = 0;
};

}  // namespace base
