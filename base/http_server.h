// HTTP/1.1 listener on Boost.Beast: keep-alive, header, body and idle time limits, size limits,
// and a bound on open connections. A handler never touches a socket: its header step runs on
// the I/O thread and must not block; its serving step runs on a thread of its own and may block
// until the request's context ends, which happens when the client goes away.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/context.h"
#include "base/status.h"

namespace base {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (name compared without case), or none.
std::optional<std::string_view> findHeader(const HTTPHeaders& headers, std::string_view name);

struct HTTPRequest {
  std::string method;  // exactly as received
  std::string target;  // the raw request target
  std::string path;    // the target's path, percent-decoded, without the query
  // The Host header as received (empty when an HTTP/1.0 request has none), or the authority of
  // an absolute-form target, which takes its place.
  std::string host;
  HTTPHeaders headers;        // in the order received
  std::string body;           // at most the server's body limit; empty in the header step
  bool bodyTooLarge = false;  // the body went past the limit (and was cut there)
  ContextPtr context;         // ends when the client goes away; none in the header step
  // The request's share of the memory budget of the requests in flight: its body's room while
  // it is read, then whatever the serving step sizes it to (what it holds while it waits and
  // runs); given back when the request ends. None in the header step.
  std::shared_ptr<Share> memory;

  std::optional<std::string_view> header(std::string_view name) const {
    return findHeader(headers, name);
  }
};

struct HTTPReply {
  int status = 200;
  HTTPHeaders headers;
  std::string body;

  // Replaces every earlier value of the header (name compared without case).
  void set(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const {
    return findHeader(headers, name);
  }
};

// What the header step made of a request.
enum class Step {
  answered,  // the reply is complete: it is sent at once and the body is never read
  serve,     // read the body, then run `serve` on a thread of its own with the same reply
};

struct Handler {
  // Every request served on a thread of its own, after its body.
  template <typename F>
  requires std::invocable<F&, HTTPReply&, HTTPRequest&> Handler(F f)  // NOLINT: implicit on purpose
      : serve(std::move(f)) {}
  Handler(std::function<Step(HTTPReply&, const HTTPRequest&)> header,
          std::function<void(HTTPReply&, HTTPRequest&)> serve,
          std::function<void(HTTPReply&, const HTTPRequest&)> noThread,
          std::function<void(HTTPReply&, const HTTPRequest&)> overBudget = {})
      : header(std::move(header)),
        serve(std::move(serve)),
        noThread(std::move(noThread)),
        overBudget(std::move(overBudget)) {}

  // On an I/O thread once the header is read (the body is not): must not block. Empty: serve.
  std::function<Step(HTTPReply&, const HTTPRequest&)> header;
  // On a thread of its own; may block.
  std::function<void(HTTPReply&, HTTPRequest&)> serve;
  // On an I/O thread, when no thread could be had for serve: fills in the reply instead.
  // Empty: a JSON 503 "busy".
  std::function<void(HTTPReply&, const HTTPRequest&)> noThread;
  // On an I/O thread, when a body does not fit what is left of the memory budget (its declared
  // length before it is read, or its growth while read): fills in the reply, after which the
  // connection closes. Empty: a JSON 503 "busy".
  std::function<void(HTTPReply&, const HTTPRequest&)> overBudget;
};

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
  // Destroy only after run() has returned (or was never called): cancels the contexts of
  // handlers still running and waits for them to return.
  virtual ~Server() = default;
  // The port actually bound.
  virtual std::uint16_t port() const = 0;
  // Serves until stop(); blocks.
  virtual void run() = 0;
  // Stops accepting and makes run() return; from any thread. Handlers already running finish
  // on their own.
  virtual void stop() = 0;
};

}  // namespace base
