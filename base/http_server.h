// HTTP/1.1 listener on Boost.Beast: keep-alive, header and idle time limits, a body limit, and
// one thread per request for the handler. The handler may block for as long as it likes; the
// request's context ends when the client goes away while it runs.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace base {

struct HTTPRequest {
  std::string method;  // exactly as received
  std::string target;  // the raw request target
  std::string path;    // the target's path, percent-decoded, without the query
  std::string host;    // the Host header as received, empty when absent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // at most the server's body limit
  bool bodyTooLarge = false;  // the body went past the limit (and was cut there)
  ContextPtr context;         // ends when the client goes away

  // The first value of a header (name compared without case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HTTPReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every earlier value of the header (name compared without case).
  void set(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

using Handler = std::function<void(HTTPReply&, HTTPRequest&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  std::size_t bodyLimit = 33554432;   // 32 MiB
  std::size_t headerLimit = 1048576;  // 1 MiB
  // Connections are spread over this many threads; a handler that blocks hands its thread's
  // connections to another.
  unsigned ioThreads = 4;
  // Called on one of the server's threads when requests have stopped for a while after some
  // ran: once per burst, never while one starts. Empty: nothing is called.
  std::function<void()> quiet;
};

class Server {
 public:
  // Opens, binds and listens. On failure returns the error (address_in_use when the port is
  // taken) and no server.
  static std::pair<std::unique_ptr<Server>, boost::system::error_code> Listen(ServerOptions options,
                                                                              Handler handler);
  // Destroy only after run() has returned (or was never called): cancels the contexts of
  // handlers still running and waits for them to return.
  virtual ~Server() = default;
  // The port actually bound.
  virtual std::uint16_t port() const = 0;
  // Serves until stop(); blocks.
  virtual void run() = 0;
  // Stops accepting and makes run() return. Handlers already running finish on their own.
  virtual void stop() = 0;
};

}  // namespace base
