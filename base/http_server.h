// HTTP/1.1 listener on Boost.Beast: keep-alive, header, body and idle time limits, size limits,
// a bound on open connections, and only the connections of the user who runs it. A handler never
// touches a socket: its header step runs on the I/O thread and must not block; its serving step
// runs on a thread of its own and may block until the request's context ends, which happens when
// the client goes away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/http_message.h"
#include "base/status.h"

namespace base {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  // From the end of the header to the end of the body. A 32 MiB body on loopback takes
  // milliseconds; a client that stops sending holds its buffer no longer than this.
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(30);
  std::size_t bodyLimit = 33554432;  // 32 MiB
  // What the requests in flight may hold together: bodies being read, requests waiting and
  // running, each by its share (HTTPRequest::memory).
  std::size_t memoryBudget = std::size_t{256} << 20;
  std::size_t headerLimit = 1048576;  // 1 MiB, chunk extensions and trailers included
  // Header fields at most: each is kept for the request's life, and an empty one costs four
  // bytes on the wire but a hundred in memory. Browsers send a few dozen.
  std::size_t headerFieldLimit = 100;
  // A reply that the client takes no byte of for this long closes its connection: a client that
  // never reads would otherwise keep the connection, its reply and its session for ever.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // Open connections at most. At the bound the one that has made the least progress for longest
  // makes room for a new one: idle, trickling its header or body, or not reading its reply (one
  // whose request is being served is left alone). When every one is being served, the new one
  // gets a JSON 503 "busy" and is closed.
  std::size_t connectionLimit = 900;
  // Threads that run the connections, each its own share of them. They only read, parse and
  // write; more than one only for throughput under many clients.
  unsigned ioThreads = 2;
  // Starts fn on a thread of its own; false when none could be had. Replaced by tests.
  std::function<bool(std::function<void()> fn)> startThread;
};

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
