#include "base/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "base/listen_options.h"
#include "base/memory.h"

namespace base {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// After a reply that closes the connection, unread request bytes are drained for this long
// before the socket closes: closing with unread data sends a reset, which can destroy the
// reply in the client's receive queue before it reads it.
constexpr auto lingerTime = std::chrono::seconds(1);
// How much is read from the socket at a time: a body in large reads, a header in small ones
// into the buffer that a connection keeps while it waits for its next request.
constexpr std::size_t readChunk = 65536;
constexpr std::size_t idleRead = 4096;
// Accept errors (out of descriptors, say) are retried after this pause.
constexpr auto acceptRetry = std::chrono::milliseconds(50);
// A handler still running after this long gets its lane taken over by a spare thread, which
// looks this often while handlers run and for `spareLinger` after the last one started.
constexpr auto takeoverAfter = std::chrono::milliseconds(1);
constexpr auto spareLinger = std::chrono::milliseconds(200);
// Spare threads beyond the first end after this long without a lane to take.
constexpr auto keepIdle = std::chrono::seconds(10);

// Parses one request into an HTTPRequest as it arrives: fields in the order received (Beast's
// own message regroups same-named fields), and at most `bodyLimit` body bytes. The first byte
// past the limit stops the parser, so the rest of an oversized body is never read.
class requestReader final : public http::basic_parser<true> {
 public:
  explicit requestReader(std::size_t bodyLimit) : limit_(bodyLimit) {}

  HTTPRequest request;
  int version = 0;
  bool tooLarge = false;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                       error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    version = v;
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    if (is_header_done()) return;  // chunked trailers are not headers
    request.headers.emplace_back(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    declaredTooLarge_ = length && *length > limit_;
    if (length) declared_ = static_cast<std::size_t>(std::min<std::uint64_t>(*length, limit_));
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    std::size_t n = std::min(limit_ - request.body.size(), body.size());
    std::string& b = request.body;
    if (b.size() + n > b.capacity()) {
      // Doubling, as append would, up to the declared length; in room mapped at once.
      std::size_t room = std::min(declared_, std::max(2 * b.capacity(), b.size() + n));
      base::reserveLarge(b, std::max(room, b.size() + n));
    }
    b.append(body.data(), n);
    // A declared length past the limit is known to be too large once the limit is reached;
    // waiting for one more byte could wait for a client that sends no more until answered.
    if (n < body.size() || (declaredTooLarge_ && request.body.size() == limit_)) {
      tooLarge = true;
      ec = http::error::body_limit;
    }
    return n;
  }

  std::size_t limit_;
  std::size_t declared_ = limit_;  // the declared length within the limit, else the limit
  bool declaredTooLarge_ = false;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target (origin form "/p?q", absolute form "http://host/p?q", or "*"),
// percent-decoded and without the query; none when an escape is malformed.
std::optional<std::string> requestPath(std::string_view target) {
  std::string_view path = target;
  if (!path.starts_with('/')) {
    auto scheme = path.find("://");
    if (scheme != std::string_view::npos && scheme < path.find_first_of("/?")) {
      path.remove_prefix(scheme + 3);
      auto start = path.find_first_of("/?");
      path = start == std::string_view::npos ? std::string_view() : path.substr(start);
    }
  }
  path = path.substr(0, path.find('?'));
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    int hi = i + 2 < path.size() ? hexValue(path[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(path[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

// The whole reply as one buffer, so it leaves in one write. Written here rather than through
// Beast's message, which throws on fields longer than 64 KiB. `out` is the connection's
// buffer, reused from one reply to the next. A reply to HEAD announces its body's length but
// leaves the body out: the client reads none, and would take it for the next reply.
void serialize(std::string& out, const HTTPReply& reply, bool close, bool keepAliveHeader,
               bool head) {
  int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
  auto known = http::int_to_status(static_cast<unsigned>(status));
  char digits[24];
  auto number = [&](std::size_t n) {
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
  };
  out.clear();
  out += "HTTP/1.1 ";
  out += number(static_cast<std::size_t>(status));
  out += ' ';
  if (known == http::status::unknown) {
    out += "status code ";
    out += number(static_cast<std::size_t>(status));
  } else {
    auto reason = http::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  // A line break inside a name or value would start a header of its own.
  auto text = [&](std::string_view s) {
    std::size_t at = out.size();
    out.append(s);
    for (std::size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
  };
  auto line = [&](std::string_view name, std::string_view value) {
    text(name);
    out += ": ";
    text(value);
    out += "\r\n";
  };
  for (const auto& [name, value] : reply.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;  // framing is ours
    }
    line(name, value);
  }
  bool body = !bodyless(status);
  if (body) line("Content-Length", number(reply.body.size()));
  if (close) {
    line("Connection", "close");
  } else if (keepAliveHeader) {
    line("Connection", "keep-alive");
  }
  out += "\r\n";
  if (body && !head) out += reply.body;
}

HTTPReply plainText(int status, std::string text) {
  HTTPReply reply;
  reply.status = status;
  reply.set("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(text);
  return reply;
}

class Session;

// One io_context and the connections on it, served by one thread at a time. That thread is
// the only one that touches the lane's connections, so they need no strand of their own.
//
// A request's handler runs on the thread that read it, inside the read's completion, before
// that thread serves anything else: handing it to another thread would cost more than
// answering most requests, since waking a thread is slow. A handler that blocks would hold up
// the lane's other connections and keep its own from noticing the client leave, so once it
// has run for `takeoverAfter` a spare thread takes the lane over (and starts the connection's
// watch for its client leaving), and the handler's thread leaves the lane when the handler
// returns, handing the reply to the lane. Each request thus has a thread of its own while its
// handler runs, with no cap on how many run at once.
struct lane {
  asio::io_context ioc{1};
  // Keeps run_one waiting while the lane has no connection.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Makes the lane's reactor now: made by its first connection, it would need descriptors
  // when the process may have none left, and its constructor throws.
  asio::steady_timer reactor{ioc};
  // Counts the threads the lane has had: read by the lane's thread after every handler, so
  // without the lock; changed only under it.
  std::atomic<std::uint64_t> turn{0};
  // Kept per lane, as a lock shared by all lanes would be taken by every request.
  std::mutex mu;
  std::optional<Clock::time_point> handlerSince;  // the lane's thread runs a handler
  Session* running = nullptr;                     // whose handler that is
  std::shared_ptr<Session> watch;                 // to watch for its client, on a takeover
  std::uint64_t started = 0;                      // handlers started on this lane
  std::vector<ContextPtr> contexts;               // of the handlers running
};

// What the connections share: the options, the handler, the book of running handlers, so that
// destroying the server can end them and wait, and the threads that serve the lanes.
struct Core {
  ServerOptions options;
  Handler handler;
  std::vector<lane*> lanes;

  std::mutex mu;
  std::condition_variable changed;  // threads or stopped changed, or a handler ended late
  std::atomic<bool> ending{false};  // the server is being destroyed: handlers start canceled
  bool stopped = false;
  std::size_t threads = 0;  // every thread of the server but run()'s

  // Threads without a lane. One of them, the watcher, looks for lanes to take over; the
  // others wait to become the watcher, and end after `keepIdle`.
  std::size_t spares = 0;
  bool watched = false;
  std::condition_variable watcherWake, sparesWake;
  std::atomic<bool> watcherAsleep{false};
  std::uint64_t quietAt = 0;  // handlers started when `options.quiet` was last called

  // Runs the handler on the calling thread, the lane's. Returns whether the thread still
  // serves the lane: false when the lane was taken over meanwhile, and the caller must then
  // leave the connection to the lane's new thread.
  bool runHandler(Session& session, lane& l, HTTPRequest& request, HTTPReply& reply);
  // Starts a thread that serves `first` from `turn` on, or else begins as a spare; false when
  // none could be started.
  bool addThread(lane* first, std::uint64_t turn);

 private:
  void serve(lane* l, std::uint64_t turn);
  void runLane(lane& l, std::uint64_t turn);
  // Waits for a lane to take over; none when the thread should end.
  std::optional<std::pair<lane*, std::uint64_t>> waitForLane();
  // Takes over the first lane whose handler has run for `takeoverAfter`.
  std::optional<std::pair<lane*, std::uint64_t>> stuckLane();
  // Handlers started on all lanes so far, and whether one runs now.
  std::pair<std::uint64_t, bool> activity();

 public:
  std::size_t runningHandlers();
};

// One connection. Every member runs on the lane's thread of the moment; a handler's thread
// that lost the lane hands the reply back through the lane's queue.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, lane& l, tcp::socket socket)
      : core_(core), lane_(l), socket_(std::move(socket)), timer_(l.ioc) {}

  void start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Replies are sent straight away, and only what the socket does not take at once waits
    // for it to become writable.
    socket_.non_blocking(true, ec);
    beginRequest();
    serveRequests();
  }

  // The lane was taken over while this connection's handler ran: notice the client leaving.
  void watch() {
    if (state_ == State::handling) process();
  }

 private:
  enum class State { header, body, sendingContinue, handling, writing, closing, closed };

  void beginRequest() {
    // An idle keep-alive connection keeps a small buffer only: its next request is read into
    // it while it waits.
    if (buffer_.size() == 0 && buffer_.capacity() > idleRead) buffer_.shrink_to_fit();
    parser_.emplace(core_.options.bodyLimit);
    parser_->body_limit(boost::none);  // requestReader keeps the limit
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        core_.options.headerLimit + 1, std::numeric_limits<std::uint32_t>::max())));
    headerBytes_ = 0;
    state_ = State::header;
    // A new connection and a pipelined request are already under way: their header time
    // runs now. A keep-alive connection first waits idle for its next request's first byte.
    headerClock_ = firstRequest_ || buffer_.size() > 0;
    firstRequest_ = false;
    arm(headerClock_ ? core_.options.headerTimeout : core_.options.idleTimeout);
    process();
  }

  // Moves the request forward with what is buffered, reading more when it needs it.
  void process() {
    switch (state_) {
      case State::header:
        parseHeader();
        break;
      case State::body:
        parseBody();
        break;
      case State::handling:
      case State::writing:
        // Keep one read pending to notice the client leaving; bytes of a pipelined request
        // wait in the buffer, up to a bound.
        if (buffer_.size() < core_.options.headerLimit + readChunk) ensureRead();
        break;
      case State::closing:
        buffer_.consume(buffer_.size());
        ensureRead();
        break;
      case State::sendingContinue:
      case State::closed:
        break;
    }
  }

  void ensureRead() {
    if (reading_ || state_ == State::closed) return;
    reading_ = true;
    if (state_ == State::header) {
      // Read straight into the buffer: Asio then leaves the socket's readiness wait as it is,
      // where a wait alone would re-arm it with a system call per request. Only in this state
      // is a read into the buffer left pending, as nothing else moves the buffer meanwhile.
      socket_.async_read_some(
          buffer_.prepare(idleRead),
          [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
      return;
    }
    // Elsewhere the buffer may be moved while the read waits, so the bytes are taken once the
    // socket is readable.
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
  }

  void onRead(error_code ec, std::size_t n) {
    reading_ = false;
    if (state_ == State::closed) return;
    if (ec) return peerEnded();
    buffer_.commit(n);
    received();
    serveRequests();
  }

  void onReadable(error_code ec) {
    reading_ = false;
    if (state_ == State::closed) return;
    std::size_t n = 0;
    if (!ec) {
      n = socket_.read_some(buffer_.prepare(state_ == State::header ? idleRead : readChunk), ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ensureRead();
      return;
    }
    if (ec) return peerEnded();
    buffer_.commit(n);
    received();
    serveRequests();
  }

  void received() {
    // The header's time runs from its first byte. Most headers arrive whole in that read, so
    // the timer is set only when it did not finish the header.
    bool firstByte = state_ == State::header && !headerClock_;
    auto start = firstByte ? Clock::now() : Clock::time_point();
    headerClock_ = headerClock_ || firstByte;
    process();
    if (firstByte && state_ == State::header) {
      armAt(start + std::chrono::duration_cast<Clock::duration>(core_.options.headerTimeout));
    }
  }

  // End of stream or a socket error from the client.
  void peerEnded() {
    switch (state_) {
      case State::handling:
        peerGone_ = true;
        ctx_->cancel();
        break;
      case State::writing:
        peerGone_ = true;
        break;
      default:
        closeNow();
    }
  }

  void parseHeader() {
    error_code ec;
    while (buffer_.size() > 0) {
      std::size_t n = parser_->put(buffer_.data(), ec);
      headerBytes_ += n;
      buffer_.consume(n);
      if (ec == http::error::need_more) break;
      if (ec == http::error::header_limit) return fail(431, "431 Request Header Fields Too Large");
      if (ec) return fail(400, "400 Bad Request");
      if (parser_->is_header_done()) {
        if (headerBytes_ > core_.options.headerLimit) {
          return fail(431, "431 Request Header Fields Too Large");
        }
        return onHeader();
      }
    }
    if (headerBytes_ + buffer_.size() > core_.options.headerLimit) {
      return fail(431, "431 Request Header Fields Too Large");
    }
    ensureRead();
  }

  void onHeader() {
    disarm();
    if (!requestPath(parser_->request.target)) return fail(400, "400 Bad Request");
    if (parser_->is_done()) return dispatch();
    // Clients that ask wait for the go-ahead before they send the body.
    auto expect = parser_->request.header("Expect");
    if (parser_->version == 11 && expect && beast::iequals(*expect, "100-continue")) {
      state_ = State::sendingContinue;
      static constexpr std::string_view goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(goAhead.data(), goAhead.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->state_ == State::closed) return;
                          if (ec) return self->closeNow();
                          self->state_ = State::body;
                          self->process();
                          self->serveRequests();
                        });
      return;
    }
    state_ = State::body;
    parseBody();
  }

  void parseBody() {
    error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      std::size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == http::error::need_more) break;
      if (ec && parser_->tooLarge) return dispatch();
      if (ec) return fail(400, "400 Bad Request");
    }
    if (parser_->is_done()) return dispatch();
    ensureRead();
  }

  // Readies the request for its handler, which serveRequests runs once the reading is done.
  void dispatch() {
    request_ = std::move(parser_->request);
    request_.path = *requestPath(request_.target);
    request_.host = std::string(request_.header("Host").value_or(""));
    request_.bodyTooLarge = parser_->tooLarge;
    // Its own context, with no parent to hook into: it is canceled when the client leaves or
    // the handler returns.
    request_.context = Context::Background();
    // The rest of an oversized body is never read, so the connection cannot carry another
    // request.
    closeAfter_ = !parser_->keep_alive() || parser_->tooLarge;
    keepAliveHeader_ = parser_->version == 10 && !closeAfter_;
    head_ = request_.method == "HEAD";
    ctx_ = request_.context;
    parser_.reset();
    state_ = State::handling;
  }

  // Runs the handlers of the requests read so far, one after the other, and writes their
  // replies. Called last by everything that runs on the lane for this connection: while a
  // handler runs the lane may pass to another thread, and then nothing here may touch the
  // connection any more.
  void serveRequests() {
    while (state_ == State::handling && !handled_) {
      handled_ = true;
      HTTPReply reply;
      if (!core_.runHandler(*this, lane_, request_, reply)) {
        asio::post(lane_.ioc, [self = shared_from_this(), reply = std::move(reply)]() mutable {
          self->onReply(std::move(reply));
          self->serveRequests();
        });
        return;
      }
      onReply(std::move(reply));
    }
  }

  void onReply(HTTPReply reply) {
    handled_ = false;
    ctx_.reset();
    request_ = HTTPRequest();  // a body can be large
    if (state_ != State::handling) return;
    auto asked = reply.header("Connection");
    if (asked && beast::iequals(*asked, "close")) closeAfter_ = true;
    serialize(out_, reply, closeAfter_ || peerGone_, keepAliveHeader_, head_);
    write();
  }

  // Replies to a request that cannot be served, then closes.
  void fail(int status, std::string text) {
    disarm();
    closeAfter_ = true;
    serialize(out_, plainText(status, std::move(text)), true, false, false);
    write();
  }

  // Sends out_: at once as far as the socket takes it, the rest once it is writable.
  void write() {
    state_ = State::writing;
    error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(out_), ec);
    if (!ec && n == out_.size()) return onWritten(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
    } else if (ec) {
      return onWritten(ec);
    }
    asio::async_write(socket_, asio::buffer(out_) + n,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->onWritten(ec);
                        self->serveRequests();
                      });
    process();
  }

  void onWritten(error_code ec) {
    if (state_ == State::closed) return;
    if (out_.capacity() > idleRead) {
      out_ = std::string();
    } else {
      out_.clear();
    }
    if (ec || peerGone_) return closeNow();
    if (closeAfter_) return closeGracefully();
    beginRequest();
  }

  void closeGracefully() {
    state_ = State::closing;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    arm(lingerTime);
    process();
  }

  void closeNow() {
    state_ = State::closed;
    disarm();
    timer_.cancel();  // the wait holds the session
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void arm(std::chrono::nanoseconds after) {
    armAt(Clock::now() + std::chrono::duration_cast<Clock::duration>(after));
  }

  // The timer is only ever moved to an earlier time; a later deadline is taken up when it
  // fires. Most requests thus leave it alone, where moving it would cost a system call.
  void armAt(Clock::time_point at) {
    deadline_ = at;
    if (timerSet_ && timer_.expiry() <= at) return;
    timerSet_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
  }

  void disarm() { deadline_ = Clock::time_point::max(); }

  void onTimer(error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // replaced by an earlier wait, or closed
    timerSet_ = false;
    if (state_ == State::closed) return;
    if (Clock::now() < deadline_) {
      if (deadline_ != Clock::time_point::max()) armAt(deadline_);
      return;
    }
    if (state_ == State::header || state_ == State::closing) closeNow();
  }

  Core& core_;
  lane& lane_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<requestReader> parser_;
  std::size_t headerBytes_ = 0;
  State state_ = State::header;
  bool reading_ = false;
  bool firstRequest_ = true;
  bool headerClock_ = false;  // the header time limit runs (else the idle one)
  bool timerSet_ = false;     // a wait on timer_ is pending
  Clock::time_point deadline_ = Clock::time_point::max();  // of the time limit that runs
  bool peerGone_ = false;         // the client ended its side or the socket failed
  bool closeAfter_ = false;       // the current reply ends the connection
  bool keepAliveHeader_ = false;  // an HTTP/1.0 client asked to keep the connection
  bool head_ = false;             // the request is a HEAD: its reply goes without a body
  bool handled_ = false;          // the request's handler has been started
  HTTPRequest request_;           // the request read, until its handler has run
  ContextPtr ctx_;                // the request's context, until its reply
  std::string out_;               // the reply being written
};

bool Core::runHandler(Session& session, lane& l, HTTPRequest& request, HTTPReply& reply) {
  ContextPtr ctx = request.context;
  std::uint64_t turn = 0;
  bool cancel = false;
  {
    std::lock_guard lock(l.mu);
    l.contexts.push_back(ctx);
    l.handlerSince = Clock::now();
    l.running = &session;
    ++l.started;
    turn = l.turn.load();
    cancel = ending.load();
  }
  if (cancel) ctx->cancel();
  // A watcher that has stopped looking must look again, or this lane could not be taken
  // over.
  if (watcherAsleep.load()) {
    std::lock_guard lock(mu);
    watcherWake.notify_one();
  }
  try {
    handler(reply, request);
  } catch (...) {
    reply = plainText(500, "500 Internal Server Error");
  }
  bool kept = false;
  {
    std::lock_guard lock(l.mu);
    l.handlerSince.reset();
    l.running = nullptr;
    kept = l.turn.load() == turn;
    auto it = std::find(l.contexts.begin(), l.contexts.end(), ctx);
    std::swap(*it, l.contexts.back());
    l.contexts.pop_back();
  }
  ctx->cancel();
  // Only the server's destruction waits for this; a wake costs more than the request.
  if (ending.load()) {
    std::lock_guard lock(mu);
    changed.notify_all();
  }
  return kept;
}

bool Core::addThread(lane* first, std::uint64_t turn) {
  {
    std::lock_guard lock(mu);
    ++threads;
  }
  try {
    std::thread([this, first, turn] { serve(first, turn); }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(mu);
    --threads;
    changed.notify_all();
    return false;
  }
}

void Core::serve(lane* l, std::uint64_t turn) {
  for (;;) {
    if (l != nullptr) runLane(*l, turn);
    auto next = waitForLane();
    if (!next) break;
    std::tie(l, turn) = *next;
  }
  std::lock_guard lock(mu);
  --threads;
  // The server may be destroyed once the lock is released: nothing of it is touched after.
  changed.notify_all();
}

void Core::runLane(lane& l, std::uint64_t turn) {
  std::shared_ptr<Session> watch;
  {
    std::lock_guard lock(l.mu);
    watch = std::move(l.watch);
  }
  if (watch) watch->watch();
  watch.reset();
  for (;;) {
    l.ioc.run_one();
    if (l.ioc.stopped()) return;
    if (l.turn.load() != turn) break;
  }
  // Taken over while this thread ran a handler. What the handler left to do (its reply) is
  // queued, and the lane's new thread may be asleep waiting for the network: wake it.
  asio::post(l.ioc, [] {});
}

std::optional<std::pair<lane*, std::uint64_t>> Core::stuckLane() {
  auto now = Clock::now();
  for (lane* l : lanes) {
    std::lock_guard lock(l->mu);
    if (l->handlerSince && now - *l->handlerSince >= takeoverAfter) {
      l->handlerSince.reset();
      // Alive while its handler runs, which ends under this lock.
      l->watch = l->running->shared_from_this();
      return std::pair{l, ++l->turn};
    }
  }
  return std::nullopt;
}

std::pair<std::uint64_t, bool> Core::activity() {
  std::uint64_t started = 0;
  bool any = false;
  for (lane* l : lanes) {
    std::lock_guard lock(l->mu);
    started += l->started;
    any = any || l->handlerSince;
  }
  return {started, any};
}

std::size_t Core::runningHandlers() {
  std::size_t n = 0;
  for (lane* l : lanes) {
    std::lock_guard lock(l->mu);
    n += l->contexts.size();
  }
  return n;
}

std::optional<std::pair<lane*, std::uint64_t>> Core::waitForLane() {
  std::unique_lock lock(mu);
  ++spares;
  bool watcher = false;
  std::uint64_t seen = activity().first;
  auto lastActive = Clock::now();
  std::optional<std::pair<lane*, std::uint64_t>> taken;
  while (!stopped) {
    if (!watcher && !watched) watched = watcher = true;
    if (!watcher) {
      if (sparesWake.wait_for(lock, keepIdle) == std::cv_status::timeout && watched) break;
      continue;
    }
    if ((taken = stuckLane())) break;
    auto now = Clock::now();
    if (auto [n, any] = activity(); n != seen || any) {
      seen = n;
      lastActive = now;
    }
    if (now - lastActive < spareLinger) {
      watcherWake.wait_for(lock, takeoverAfter);
      continue;
    }
    // Nothing has run for a while: the end of a burst, told once, outside the lock.
    if (options.quiet && seen != quietAt) {
      quietAt = seen;
      lock.unlock();
      options.quiet();
      lock.lock();
      continue;
    }
    // Sleep until a handler starts. Announced before the last look, so that a handler
    // starting meanwhile is either seen here or wakes this thread.
    watcherAsleep.store(true);
    if (!activity().second) watcherWake.wait(lock);
    watcherAsleep.store(false);
    lastActive = Clock::now();
  }
  --spares;
  if (watcher) {
    watched = false;
    // Another spare watches now; without one, a new thread does.
    if (spares > 0) {
      sparesWake.notify_one();
    } else if (taken) {
      lock.unlock();
      addThread(nullptr, 0);
    }
  }
  return taken;
}

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerOptions options, Handler handler)
      : lanes_(makeLanes(options.ioThreads, core_)),
        acceptor_(asio::make_strand(lanes_[0]->ioc)),
        retry_(acceptor_.get_executor()) {
    core_.options = std::move(options);
    core_.handler = std::move(handler);
  }

  ~ServerImpl() override {
    stop();
    core_.ending.store(true);
    std::vector<ContextPtr> running;
    for (auto& l : lanes_) {
      std::lock_guard lock(l->mu);
      running.insert(running.end(), l->contexts.begin(), l->contexts.end());
    }
    for (const auto& ctx : running) ctx->cancel();
    // The threads leave once the lanes have stopped and their handlers have returned.
    std::unique_lock lock(core_.mu);
    core_.changed.wait(lock, [this] { return core_.runningHandlers() == 0 && core_.threads == 0; });
  }

  error_code open(const tcp::endpoint& endpoint) {
    error_code ec;
    // By hand rather than by the acceptor's constructor, which would set SO_REUSEADDR
    // everywhere.
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return ec;
    if ((ec = setListenOptions(acceptor_))) return ec;
    acceptor_.bind(endpoint, ec);
    if (ec) return ec;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return ec;
    port_ = local.port();
    return {};
  }

  void accept() {
    lane& l = *lanes_[nextLane_++ % lanes_.size()];
    acceptor_.async_accept(l.ioc, [this, &l](error_code ec, tcp::socket socket) {
      if (!acceptor_.is_open()) return;
      if (ec) {
        retry_.expires_after(acceptRetry);
        retry_.async_wait([this](error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      // Started on its lane, which alone touches it from here on.
      asio::post(l.ioc,
                 [s = std::make_shared<Session>(core_, l, std::move(socket))] { s->start(); });
      accept();
    });
  }

  std::uint16_t port() const override { return port_; }

  // The calling thread only waits: a handler it ran could keep it from returning.
  void run() override {
    for (auto& l : lanes_) core_.addThread(l.get(), 0);
    core_.addThread(nullptr, 0);
    std::unique_lock lock(core_.mu);
    core_.changed.wait(lock, [this] { return core_.stopped || core_.threads == 0; });
  }

  void stop() override {
    asio::post(acceptor_.get_executor(), [this] {
      error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
      for (auto& l : lanes_) l->ioc.stop();
      std::lock_guard lock(core_.mu);
      core_.stopped = true;
      core_.changed.notify_all();
      core_.watcherWake.notify_all();
      core_.sparesWake.notify_all();
    });
  }

 private:
  static std::vector<std::unique_ptr<lane>> makeLanes(unsigned n, Core& core) {
    std::vector<std::unique_ptr<lane>> lanes;
    for (unsigned i = 0; i < std::max(1u, n); ++i) {
      lanes.push_back(std::make_unique<lane>());
      core.lanes.push_back(lanes.back().get());
    }
    return lanes;
  }

  // Destroyed last: sessions still queued in the lanes refer to it.
  Core core_;
  std::vector<std::unique_ptr<lane>> lanes_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::size_t nextLane_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace

std::optional<std::string_view> HTTPRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void HTTPReply::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return beast::iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> HTTPReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::pair<std::unique_ptr<Server>, boost::system::error_code> Server::Listen(ServerOptions options,
                                                                             Handler handler) {
  error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) return {nullptr, ec};
  tcp::endpoint endpoint(address, options.port);
  auto server = std::make_unique<ServerImpl>(std::move(options), std::move(handler));
  if ((ec = server->open(endpoint))) return {nullptr, ec};
  server->accept();
  return {std::unique_ptr<Server>(std::move(server)), error_code()};
}

}  // namespace base
