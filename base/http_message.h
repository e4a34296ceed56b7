// The listener's values: a request as read, a reply to write, the handler's steps that turn
// one into the other (Step, Answer, Handler), and the options a listener is made with. Plain
// values, each used by one thread at a time; an Answer may be called from any thread.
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
  start,     // read the body, then run `start` on a thread of its own, which answers when it can
};

// How a started request answers, from any thread and at any time: once with a whole reply, or
// as a stream: a head, then pieces of its body as they come, then its end. The first of reply
// and open counts, and nothing after the end; an answer dropped without a reply is a 500, a
// stream dropped open is ended there.
class Answer {
 public:
  virtual ~Answer() = default;
  virtual void reply(HTTPReply reply) = 0;
  // Sends the status and headers of `head` (its body is ignored); the body follows in pieces.
  // `onQuiet` runs on an I/O thread each time `quiet` passes without a piece: one timer per
  // open stream, none otherwise.
  virtual void open(HTTPReply head, std::chrono::nanoseconds quiet,
                    std::function<void()> onQuiet) = 0;
  virtual void write(std::string piece) = 0;
  // The last piece, then the end of the body.
  virtual void close(std::string piece) = 0;
  // Bytes of the pieces given that the connection has not yet sent: what the stream holds.
  virtual std::size_t unsent() const = 0;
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
  // On a thread of its own, for Step::start: `reply` holds what the header step set. It answers
  // through `answer`, now or later from any thread; the thread may end first. While it has not
  // answered, the client going away ends the request's context.
  std::function<void(HTTPReply& reply, HTTPRequest& request, std::shared_ptr<Answer> answer)> start;
  // On an I/O thread, when a body does not fit what is left of the memory budget (its declared
  // length before it is read, or its growth while read): fills in the reply, after which the
  // connection closes. Empty: a JSON 503 "busy".
  std::function<void(HTTPReply&, const HTTPRequest&)> overBudget;
};

// What a listener is made with (Server::Listen, http_server.h): its address, its limits and
// time limits, its threads.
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

}  // namespace base
