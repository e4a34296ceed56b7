#include "base/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/defer.hpp>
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
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/listen_options.h"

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
// How much is read from the socket at a time.
constexpr std::size_t readChunk = 65536;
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
    request.body.append(body.data(), n);
    // A declared length past the limit is known to be too large once the limit is reached;
    // waiting for one more byte could wait for a client that sends no more until answered.
    if (n < body.size() || (declaredTooLarge_ && request.body.size() == limit_)) {
      tooLarge = true;
      ec = http::error::body_limit;
    }
    return n;
  }

  std::size_t limit_;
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
// Beast's message, which throws on fields longer than 64 KiB.
std::string serialize(const HTTPReply& reply, bool close, bool keepAliveHeader) {
  int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
  auto known = http::int_to_status(static_cast<unsigned>(status));
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  if (known == http::status::unknown) {
    out += "status code " + std::to_string(status);
  } else {
    auto reason = http::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  // A line break inside a name or value would start a header of its own.
  auto text = [&](std::string_view s) {
    for (char c : s) out += c == '\r' || c == '\n' ? ' ' : c;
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
  if (body) line("Content-Length", std::to_string(reply.body.size()));
  if (close) {
    line("Connection", "close");
  } else if (keepAliveHeader) {
    line("Connection", "keep-alive");
  }
  out += "\r\n";
  if (body) out += reply.body;
  return out;
}

HTTPReply plainText(int status, std::string text) {
  HTTPReply reply;
  reply.status = status;
  reply.set("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(text);
  return reply;
}

class Session;

// One io_context and the connections on it, served by one thread at a time.
//
// A request's handler runs on the thread that read it, before that thread serves anything
// else: handing it to another thread would cost more than answering most requests, since
// waking a thread is slow. A handler that blocks would hold up the lane's other connections
// and keep its own from noticing the client leave, so once it has run for `takeoverAfter` a
// spare thread takes the lane over, and the handler's thread leaves the lane when the handler
// returns. Each request thus has a thread of its own while its handler runs, with no cap on
// how many run at once.
struct lane {
  asio::io_context ioc{1};
  // Keeps run_one waiting while the lane has no connection.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Makes the lane's reactor now: made by its first connection, it would need descriptors
  // when the process may have none left, and its constructor throws.
  asio::steady_timer reactor{ioc};
  // Kept per lane, as a lock shared by all lanes would be taken by every request.
  std::mutex mu;
  std::optional<Clock::time_point> handlerSince;  // the lane's thread runs a handler
  std::uint64_t turn = 0;                         // counts the threads the lane has had
  std::uint64_t started = 0;                      // handlers started on this lane
  std::set<ContextPtr> contexts;                  // of the handlers running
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

  void startHandler(std::shared_ptr<Session> session, lane& l, HTTPRequest request);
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

// One connection. Every member runs on the connection's strand, except replyReady, which the
// handler's thread calls.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, lane& l, tcp::socket socket)
      : core_(core),
        lane_(l),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        timer_(strand_) {}

  void start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Reads are done by hand once the socket is readable, so an idle connection holds no
    // buffer while it waits.
    socket_.non_blocking(true, ec);
    beginRequest();
  }

  void replyReady(HTTPReply reply) {
    // Deferred: from the lane's own thread it runs next there, with no thread to wake.
    asio::defer(strand_, [self = shared_from_this(), reply = std::move(reply)]() mutable {
      self->onReply(std::move(reply));
    });
  }

 private:
  enum class State { header, body, sendingContinue, handling, writing, closing, closed };

  void beginRequest() {
    // An idle keep-alive connection holds no buffer memory.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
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
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
  }

  void onReadable(error_code ec) {
    reading_ = false;
    if (state_ == State::closed) return;
    std::size_t n = 0;
    if (!ec) n = socket_.read_some(buffer_.prepare(readChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ensureRead();
      return;
    }
    if (ec) {
      peerEnded();
      return;
    }
    buffer_.commit(n);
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

  void dispatch() {
    HTTPRequest req = std::move(parser_->request);
    req.path = *requestPath(req.target);
    req.host = std::string(req.header("Host").value_or(""));
    req.bodyTooLarge = parser_->tooLarge;
    req.context = Context::WithCancel(Context::Background());
    // The rest of an oversized body is never read, so the connection cannot carry another
    // request.
    closeAfter_ = !parser_->keep_alive() || parser_->tooLarge;
    keepAliveHeader_ = parser_->version == 10 && !closeAfter_;
    ctx_ = req.context;
    parser_.reset();
    state_ = State::handling;
    core_.startHandler(shared_from_this(), lane_, std::move(req));
    process();
  }

  void onReply(HTTPReply reply) {
    ctx_.reset();
    if (state_ != State::handling) return;
    auto asked = reply.header("Connection");
    if (asked && beast::iequals(*asked, "close")) closeAfter_ = true;
    write(serialize(reply, closeAfter_ || peerGone_, keepAliveHeader_));
  }

  // Replies to a request that cannot be served, then closes.
  void fail(int status, std::string text) {
    disarm();
    closeAfter_ = true;
    write(serialize(plainText(status, std::move(text)), true, false));
  }

  void write(std::string bytes) {
    state_ = State::writing;
    out_ = std::move(bytes);
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](error_code ec, std::size_t) { self->onWritten(ec); });
    process();
  }

  void onWritten(error_code ec) {
    if (state_ == State::closed) return;
    out_ = std::string();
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
  asio::any_io_executor strand_;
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
  ContextPtr ctx_;                // the running handler's context
  std::string out_;               // the reply being written
};

void Core::startHandler(std::shared_ptr<Session> session, lane& l, HTTPRequest request) {
  struct Job {
    std::shared_ptr<Session> session;
    HTTPRequest request;
  };
  auto job = std::make_shared<Job>(Job{std::move(session), std::move(request)});
  // Deferred: it runs on this thread once the strand's work is done, outside the strand, so
  // that the connection can notice its client leaving while the handler runs.
  asio::defer(l.ioc.get_executor(), [this, &l, job = std::move(job)]() mutable {
    ContextPtr ctx = job->request.context;
    bool cancel = false;
    {
      std::lock_guard lock(l.mu);
      l.contexts.insert(ctx);
      l.handlerSince = Clock::now();
      ++l.started;
      cancel = ending.load();
    }
    if (cancel) ctx->cancel();
    // A watcher that has stopped looking must look again, or this lane could not be taken
    // over.
    if (watcherAsleep.load()) {
      std::lock_guard lock(mu);
      watcherWake.notify_one();
    }
    HTTPReply reply;
    try {
      handler(reply, job->request);
    } catch (...) {
      reply = plainText(500, "500 Internal Server Error");
    }
    {
      std::lock_guard lock(l.mu);
      l.handlerSince.reset();
    }
    ctx->cancel();
    job->session->replyReady(std::move(reply));
    job.reset();
    {
      std::lock_guard lock(l.mu);
      l.contexts.erase(ctx);
    }
    // Only the server's destruction waits for this; a wake costs more than the request.
    if (ending.load()) {
      std::lock_guard lock(mu);
      changed.notify_all();
    }
  });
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
  for (;;) {
    l.ioc.run_one();
    if (l.ioc.stopped()) return;
    std::lock_guard lock(l.mu);
    if (l.turn != turn) break;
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
    acceptor_.async_accept(asio::make_strand(l.ioc), [this, &l](error_code ec, tcp::socket socket) {
      if (!acceptor_.is_open()) return;
      if (ec) {
        retry_.expires_after(acceptRetry);
        retry_.async_wait([this](error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      std::make_shared<Session>(core_, l, std::move(socket))->start();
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
