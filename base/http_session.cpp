#include "base/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <new>
#include <thread>

#include "base/http_reply.h"
#include "base/status.h"

namespace base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// After a reply that closes the connection, unread request bytes are drained until the client
// has sent nothing for this long (for at most the body's time limit in all) before the socket
// closes: closing with unread data sends a reset, which can destroy the reply in the client's
// receive queue before it reads it, and a client told "busy" before its body may still be
// sending it.
constexpr auto lingerTime = std::chrono::seconds(1);
// How much is read from the socket at a time: a body in large reads, a header in small ones,
// so that a connection waiting for its next request keeps a small buffer.
constexpr std::size_t bodyRead = 65536;
constexpr std::size_t headerRead = 4096;
constexpr std::size_t writeChunk = 65536;
// Connections past the bound that are being told "busy" at most.
constexpr std::size_t refusingLimit = 64;

}  // namespace

serverState::serverState(ServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      budget_(std::make_shared<Budget>(options_.memoryBudget)) {}

// Those being told "busy" are few and short-lived (one small write, then the linger).
serverState::admission serverState::admit() {
  std::lock_guard lock(mu_);
  if (open_ < options_.connectionLimit) return {};
  // One being destroyed is skipped: its destructor takes it off the list.
  for (const listing& l : byProgress_) {
    if (std::shared_ptr<session> s = l.owner.lock()) {
      ticket& t = *l.held;
      unlist(t);
      t.counted = false;
      --open_;
      return {.evict = std::move(s)};
    }
  }
  admission a;
  if (refusing_ >= refusingLimit) {
    a.drop = true;
  } else {
    a.refuse = true;
  }
  return a;
}

void serverState::join(ticket& t, bool refused) {
  std::lock_guard lock(mu_);
  if (refused) {
    t.refused = true;
    ++refusing_;
  } else {
    t.counted = true;
    ++open_;
  }
}

void serverState::leave(ticket& t) {
  std::lock_guard lock(mu_);
  unlist(t);
  if (t.counted) --open_;
  if (t.refused) --refusing_;
  if (t.unwritten) --unwritten_;
}

void serverState::release(ticket& t) {
  std::lock_guard lock(mu_);
  unlist(t);
  if (t.counted) {
    t.counted = false;
    --open_;
  }
}

void serverState::reclaim(ticket& t) {
  std::lock_guard lock(mu_);
  if (!t.counted) {
    t.counted = true;
    ++open_;
  }
}

void serverState::progressed(ticket& t, std::weak_ptr<session> s) {
  std::lock_guard lock(mu_);
  // Refused, or chosen to make room and holding no place (yet): not listed, so that it cannot
  // be chosen, and counted out, a second time before its eviction runs on its own thread.
  if (!t.counted) return;
  if (t.listed) {
    byProgress_.splice(byProgress_.end(), byProgress_, t.at);
  } else {
    t.at = byProgress_.insert(byProgress_.end(), {std::move(s), &t});
    t.listed = true;
  }
}

void serverState::serving(ticket& t, ContextPtr ctx) {
  std::lock_guard lock(mu_);
  unlist(t);
  running_.push_back(std::move(ctx));
}

void serverState::answered(const ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  std::erase(running_, ctx);
  answered_.notify_all();
}

void serverState::replying(ticket& t) {
  std::lock_guard lock(mu_);
  if (t.unwritten) return;
  t.unwritten = true;
  ++unwritten_;
}

void serverState::replied(ticket& t) {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    if (!t.unwritten) return;
    t.unwritten = false;
    if (--unwritten_ == 0 && stopping_) stop = stopNow_;
  }
  if (stop) stop();
}

serverState::toStop serverState::stop(std::function<void()> whenWritten) {
  std::lock_guard lock(mu_);
  if (stopping_) return toStop::already;
  stopping_ = true;
  stopNow_ = std::move(whenWritten);
  return unwritten_ == 0 ? toStop::now : toStop::afterReplies;
}

std::vector<ContextPtr> serverState::runningContexts() {
  std::lock_guard lock(mu_);
  return running_;
}

void serverState::waitAnswered() {
  std::unique_lock lock(mu_);
  answered_.wait(lock, [this] { return running_.empty(); });
}

void serverState::unlist(ticket& t) {
  if (!t.listed) return;
  byProgress_.erase(t.at);
  t.listed = false;
}

session::session(serverState& state, tcp::socket socket, bool refuse)
    : server_(state),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      writeTimer_(socket_.get_executor()),
      refuse_(refuse),
      quiet_(socket_.get_executor()) {
  server_.join(ticket_, refuse_);
}

session::~session() { server_.leave(ticket_); }

void session::start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // Reads take what the socket holds once it is readable, and never block.
  socket_.non_blocking(true, ec);
  if (refuse_) {
    // Said before the request is read, which the linger then drains: the reply is all this
    // connection gets, and it must not cost the time of a header.
    framing_.close = true;
    return respond(jsonError(503, "busy", "The helper has too many connections open."));
  }
  beginRequest();
}

void session::beginRequest() {
  if (buffer_.size() == 0 && buffer_.capacity() > headerRead) buffer_.shrink_to_fit();
  reader_.emplace(server_.options().headerLimit, server_.options().bodyLimit,
                  server_.options().headerFieldLimit);
  reply_ = HTTPReply();
  framing_ = framing();
  state_ = State::header;
  // A new connection and a pipelined request are already under way: their header time runs
  // now. A kept connection first waits idle for its next request's first byte.
  headerClock_ = firstRequest_ || buffer_.size() > 0;
  arm(headerClock_ ? server_.options().headerTimeout : server_.options().idleTimeout);
  // A new connection's progress is its accepting, in the order accepted, not when its lane
  // gets to it.
  if (!firstRequest_) progressed();
  firstRequest_ = false;
  advance();
}

// Moves the connection on with what is buffered, reading more when it needs it.
void session::advance() {
  switch (state_) {
    case State::header:
      return parseHeader();
    case State::body:
      return parseBody();
    case State::running:
    case State::streaming:
    case State::writing:
      return keepPipelined();
    case State::closing:
      buffer_.consume(buffer_.size());
      return read();
    case State::closed:
      return;
  }
}

// Waits for the socket to be readable and takes what it holds then. A read into the buffer
// left pending would pin the buffer's memory while the session moves on.
void session::read() {
  if (reading_ || state_ == State::closed) return;
  reading_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
}

void session::onReadable(error_code ec) {
  reading_ = false;
  if (state_ == State::closed) return;
  std::size_t n = 0;
  if (!ec) {
    try {
      n = socket_.read_some(buffer_.prepare(state_ == State::body ? bodyRead : headerRead), ec);
    } catch (const std::exception&) {  // no memory for the buffer
      if (state_ == State::header || state_ == State::body) return fail(503);
      framing_.close = true;  // and stop watching: a reply is on its way
      return;
    }
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) return read();
  if (ec) return peerEnded();
  buffer_.commit(n);
  if (state_ == State::closing &&
      std::chrono::steady_clock::now() - closingSince_ < server_.options().bodyTimeout) {
    arm(lingerTime);
  }
  if (state_ == State::header && !headerClock_) {
    // The header's time runs from its first byte.
    headerClock_ = true;
    arm(server_.options().headerTimeout);
  }
  advance();
}

// End of stream or a socket error from the client.
void session::peerEnded() {
  switch (state_) {
    case State::running:
    case State::streaming:
      peerGone_ = true;
      if (ctx_) ctx_->cancel();
      return;
    case State::writing:
      peerGone_ = true;
      return;
    default:
      return closeNow();
  }
}

void session::parseHeader() {
  requestReader& r = *reader_;
  error_code ec;
  while (buffer_.size() > 0 && !r.is_header_done()) {
    std::size_t n = r.parse(buffer_.data(), ec);
    buffer_.consume(n);
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) return fail(431);
    if (ec) return fail(400);
  }
  if (!r.is_header_done()) {
    if (!r.headerFits(buffer_.size())) return fail(431);
    return read();
  }
  onHeader();
}

void session::onHeader() {
  requestReader& r = *reader_;
  if (Status header = checkHeader(r); !header.ok()) {
    return fail(header.code == Code::unsupported ? 501 : 400);
  }
  progressed();
  settle();
  Step step = Step::serve;
  if (server_.handler().header) {
    try {
      step = server_.handler().header(reply_, r.request);
    } catch (...) {
      return fail(500);
    }
  }
  step_ = step;
  if (step == Step::answered) {
    // The body, if any, is never read, so the connection cannot carry another request.
    if (!r.is_done()) framing_.close = true;
    return respond(std::move(reply_));
  }
  // The body's room is counted from the header on: what it declares must fit before a byte
  // of it is read.
  r.request.memory = std::make_shared<Share>(server_.budget());
  r.share = r.request.memory.get();
  auto declared = r.content_length();
  if (declared && !r.share->resize(static_cast<std::size_t>(
                      std::min<std::uint64_t>(*declared, server_.options().bodyLimit)))) {
    return refuseOverBudget();
  }
  if (r.is_done()) return serve();
  state_ = State::body;
  arm(server_.options().bodyTimeout);
  // Clients that ask wait for the go-ahead before they send the body.
  auto expect = r.request.header("Expect");
  if (r.version == 11 && expect && beast::iequals(*expect, "100-continue")) {
    static constexpr std::string_view goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    // Short enough to leave at once; a socket that does not take it is one that failed.
    std::size_t n = socket_.write_some(asio::buffer(goAhead.data(), goAhead.size()), ec);
    if (ec || n != goAhead.size()) return closeNow();
  }
  parseBody();
}

// How the reply will be framed, from the header.
void session::settle() {
  requestReader& r = *reader_;
  framing_ = {
      .close = !r.keep_alive(), .http10 = r.version == 10, .head = r.request.method == "HEAD"};
}

void session::parseBody() {
  requestReader& r = *reader_;
  error_code ec;
  while (buffer_.size() > 0 && !r.is_done()) {
    std::size_t n = 0;
    try {
      n = r.parse(buffer_.data(), ec);
    } catch (const std::bad_alloc&) {
      return fail(503);
    }
    buffer_.consume(n);
    if (ec == http::error::need_more) break;
    if (ec && r.overBudget) return refuseOverBudget();
    if (ec && r.tooLarge) return serve();
    if (ec && r.overHeaderLimit) return fail(431);
    if (ec) return fail(400);
  }
  if (r.is_done()) return serve();
  // What waits unparsed is a chunk line or the trailers: header bytes, held to their limit.
  std::string_view unparsed(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (!r.headerFits(unparsed.size())) return fail(431);
  if (r.bareLineFeed(unparsed)) return fail(400);
  read();
}

namespace {

// Pieces on their way to the connection's I/O thread: those written while a hand-over is pending
// join it, so that a busy stream wakes the connection's thread once a batch, not once a piece.
struct handOver {
  std::mutex mu;
  std::string bytes;
  // The buffer the connection's thread took last, kept with its room for the next swap: a
  // fresh one would be mapped and unmapped page by page for each batch of a busy stream.
  std::string taken;
  bool last = false;
  bool posted = false;
};

// A started request's answer: hands what the handler gives to the session's I/O thread, in the
// order given. Once answered whole it lets go of the session and of the server, which may then
// be destroyed while the handler still holds this.
class exchange final : public Answer {
 public:
  // Made on the session's I/O thread, which alone touches its socket: the executor is taken
  // here, so that the serving thread posts to it without reading the socket.
  exchange(std::shared_ptr<session> s, serverState& server, ContextPtr ctx)
      : executor_(s->executor()), session_(std::move(s)), server_(&server), ctx_(std::move(ctx)) {}
  ~exchange() override {
    std::unique_lock lock(mu_);
    if (!session_) return;
    if (opened_) {
      end(lock, std::string());
    } else {
      answer(lock, jsonError(500, "failed", "The helper failed while serving this request."));
    }
  }

  void reply(HTTPReply reply) override {
    std::unique_lock lock(mu_);
    if (!session_ || opened_) return;
    answer(lock, std::move(reply));
  }

  void open(HTTPReply head, std::chrono::nanoseconds quiet,
            std::function<void()> onQuiet) override {
    std::lock_guard lock(mu_);
    if (!session_ || opened_) return;
    opened_ = true;
    asio::post(executor_, [s = session_, head = std::move(head), quiet,
                           onQuiet = std::move(onQuiet), unsent = unsent_]() mutable {
      s->onOpened(std::move(head), quiet, std::move(onQuiet), std::move(unsent));
    });
  }

  void write(std::string piece) override {
    std::lock_guard lock(mu_);
    if (!session_ || !opened_) return;
    *unsent_ += piece.size();
    handOn(session_, piece, false);
  }

  void close(std::string piece) override {
    std::unique_lock lock(mu_);
    if (!session_ || !opened_) return;
    end(lock, std::move(piece));
  }

  std::size_t unsent() const override { return *unsent_; }

 private:
  void answer(std::unique_lock<std::mutex>& lock, HTTPReply reply) {
    std::shared_ptr<session> s = std::move(session_);
    asio::post(executor_,
               [s, reply = std::move(reply)]() mutable { s->onServed(std::move(reply)); });
    done(lock, std::move(s));
  }
  void end(std::unique_lock<std::mutex>& lock, std::string piece) {
    std::shared_ptr<session> s = std::move(session_);
    *unsent_ += piece.size();
    handOn(s, piece, true);
    done(lock, std::move(s));
  }
  // Under mu_, so that pieces keep their order.
  void handOn(const std::shared_ptr<session>& s, std::string_view piece, bool last) {
    {
      std::lock_guard l(pieces_->mu);
      pieces_->bytes.append(piece);
      pieces_->last = pieces_->last || last;
      if (pieces_->posted) return;
      pieces_->posted = true;
    }
    // One hand-over is posted at a time, so `taken` is the connection's thread's alone.
    asio::post(executor_, [s, pieces = pieces_] {
      bool last = false;
      {
        std::lock_guard l(pieces->mu);
        pieces->taken.swap(pieces->bytes);
        last = pieces->last;
        pieces->posted = false;
      }
      s->onPiece(pieces->taken, last);
      pieces->taken.clear();
    });
  }
  // The request is answered: its context ends, and the server no longer waits for it.
  void done(std::unique_lock<std::mutex>& lock, std::shared_ptr<session> s) {
    s.reset();  // the work posted to the I/O thread holds it now
    lock.unlock();
    ctx_->cancel();
    // The server may be destroyed once this is told: nothing of it is touched after.
    server_->answered(ctx_);
  }

  const asio::any_io_executor executor_;  // the session's
  std::mutex mu_;
  std::shared_ptr<session> session_;  // none once answered
  serverState* server_;
  ContextPtr ctx_;
  bool opened_ = false;
  std::shared_ptr<std::atomic<std::size_t>> unsent_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<handOver> pieces_ = std::make_shared<handOver>();
};

}  // namespace

// Runs the serving step on a thread of its own, while this session watches for the client
// leaving.
void session::serve() {
  disarm();
  requestReader& r = *reader_;
  // The rest of an oversized body is never read, so the connection cannot carry another
  // request.
  if (r.tooLarge) framing_.close = true;
  struct work {
    HTTPRequest request;
    HTTPReply reply;
    std::shared_ptr<exchange> answer;
  };
  auto job = std::make_shared<work>();
  job->request = std::move(r.request);
  job->request.bodyTooLarge = r.tooLarge;
  job->reply = std::move(reply_);
  reader_.reset();
  ctx_ = Context::Background();
  job->request.context = ctx_;
  state_ = State::running;
  server_.serving(ticket_, ctx_);
  job->answer = std::make_shared<exchange>(shared_from_this(), server_, ctx_);
  serverState& server = server_;
  bool started = step_ == Step::start;
  auto body = [job, &server, started]() mutable {
    std::shared_ptr<exchange> answer = std::move(job->answer);
    try {
      if (started) {
        server.handler().start(job->reply, job->request, answer);
      } else {
        server.handler().serve(job->reply, job->request);
        answer->reply(std::move(job->reply));
      }
    } catch (...) {
      answer->reply(jsonError(500, "failed", "The helper failed while serving this request."));
    }
    job.reset();  // a body can be large
  };
  bool threaded = false;
  try {
    threaded = server_.options().startThread(std::function<void()>(body));
  } catch (const std::exception&) {
  }
  if (!threaded) {
    HTTPReply reply = std::move(job->reply);
    if (server_.handler().noThread) {
      server_.handler().noThread(reply, job->request);
    } else {
      reply = jsonError(503, "busy", "The helper cannot take on more work right now.");
    }
    std::shared_ptr<exchange> answer = std::move(job->answer);
    job.reset();
    answer->reply(std::move(reply));
    return keepPipelined();
  }
  keepPipelined();
}

void session::onServed(HTTPReply reply) {
  ctx_.reset();
  if (state_ != State::running) return;
  respond(std::move(reply));
}

void session::onOpened(HTTPReply head, std::chrono::nanoseconds quiet,
                       std::function<void()> onQuiet,
                       std::shared_ptr<std::atomic<std::size_t>> unsent) {
  unsent_ = std::move(unsent);
  if (state_ != State::running) return;
  // HTTP/1.0 has no chunks: the body runs to the close, as it does to a client gone.
  framing_.close = framing_.close || framing_.http10 || peerGone_;
  framing_.end = framing_.close ? framing::bodyEnd::close : framing::bodyEnd::chunks;
  head.body.clear();
  pending_ = frameReply(head, framing_).head;
  state_ = State::streaming;
  server_.replying(ticket_);
  quietAfter_ = quiet;
  onQuiet_ = std::move(onQuiet);
  lastPiece_ = std::chrono::steady_clock::now();
  if (onQuiet_) armQuiet(quietAfter_);
  writePieces();
}

void session::onPiece(std::string_view piece, bool last) {
  if (state_ != State::streaming) {
    if (unsent_) *unsent_ -= piece.size();
    if (last) ctx_.reset();
    return;
  }
  bool chunked = framing_.end == framing::bodyEnd::chunks;
  if (framing_.head) {
    // A reply to HEAD has no body: its pieces go nowhere.
    if (unsent_) *unsent_ -= piece.size();
  } else {
    pendingPayload_ += piece.size();
    if (chunked) {
      appendChunk(pending_, piece);
    } else {
      pending_ += piece;
    }
  }
  lastPiece_ = std::chrono::steady_clock::now();
  if (last) {
    if (chunked && !framing_.head) pending_ += lastChunk;
    streamEnded_ = true;
    ctx_.reset();
    quiet_.cancel();
    onQuiet_ = nullptr;
  }
  // An end that brings nothing more to write (an empty last piece of a body that ends at the
  // close, or of a reply to HEAD) once all else is written ends the stream here.
  if (streamEnded_ && pending_.empty() && !sendingNow_) return streamWritten();
  writePieces();
}

// Writes what waits, one write of at most writeChunk at a time, under the same no-progress
// limit as every reply; pieces that come meanwhile wait for the next batch.
void session::writePieces() {
  if (sendingNow_) return;
  if (sentAt_ == sending_.size()) {
    if (pending_.empty()) return;
    sending_.swap(pending_);
    pending_.clear();
    sentAt_ = 0;
    sendingPayload_ = std::exchange(pendingPayload_, 0);
  }
  sendingNow_ = true;
  std::size_t len = std::min(sending_.size() - sentAt_, writeChunk);
  socket_.async_write_some(
      asio::buffer(sending_.data() + sentAt_, len),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->onPiecesWritten(ec, n); });
  writeTimer_.expires_after(server_.options().writeTimeout);
  writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec == asio::error::operation_aborted || self->state_ == State::closed) return;
    self->closeNow();
  });
}

void session::onPiecesWritten(error_code ec, std::size_t n) {
  sendingNow_ = false;
  if (state_ == State::closed) return;
  sentAt_ += n;
  if (!ec && sentAt_ < sending_.size()) return writePieces();
  writeTimer_.cancel();
  if (unsent_) *unsent_ -= sendingPayload_;
  sendingPayload_ = 0;
  // Kept while the stream is open (a busy stream would map fresh pages for every write), let
  // go of at its end.
  sending_.clear();
  sentAt_ = 0;
  if (ec || peerGone_) {
    endStream();
    return closeNow();
  }
  if (!pending_.empty()) return writePieces();
  if (streamEnded_) streamWritten();
}

// The stream has ended and all of it is written.
void session::streamWritten() {
  endStream();
  server_.replied(ticket_);
  if (framing_.close) return closeGracefully();
  beginRequest();
}

void session::endStream() {
  quiet_.cancel();
  onQuiet_ = nullptr;
  if (unsent_) *unsent_ -= pendingPayload_;
  pendingPayload_ = 0;
  std::string().swap(pending_);
  std::string().swap(sending_);
  streamEnded_ = false;
}

// One timer per open stream: when it fires it looks at the time of the last piece, so a busy
// stream does not set it again for every piece.
void session::armQuiet(std::chrono::nanoseconds after) {
  quiet_.expires_after(after);
  quiet_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->state_ != State::streaming || !self->onQuiet_) return;
    auto since = std::chrono::steady_clock::now() - self->lastPiece_;
    if (since >= self->quietAfter_) {
      self->lastPiece_ = std::chrono::steady_clock::now();
      self->onQuiet_();
      return self->armQuiet(self->quietAfter_);
    }
    self->armQuiet(self->quietAfter_ - since);
  });
}

// While a request is served, bytes of the next one wait in the buffer, and the read that keeps
// them notices the client leaving. Past a bound they are dropped, and the connection ends after
// this reply: a client that sends that much unasked loses its later requests, and memory stays
// bounded.
void session::keepPipelined() {
  if (buffer_.size() > server_.options().headerLimit + bodyRead) {
    buffer_.consume(buffer_.size());
    framing_.close = true;
  }
  if (!peerGone_) read();
}

void session::respond(HTTPReply reply) {
  server_.replying(ticket_);
  auto asked = reply.header("Connection");
  if (asked && beast::iequals(*asked, "close")) framing_.close = true;
  if (peerGone_) framing_.close = true;
  auto framed = frameReply(reply, framing_);
  out_ = std::move(framed.head);
  outBody_ = framed.body ? std::move(reply.body) : std::string();
  written_ = 0;
  state_ = State::writing;
  disarm();
  progressed();
  writeMore();
  keepPipelined();
}

// Replies to a request that cannot be served, then closes. What the header step set (the
// CORS headers) stays, so that a page can read why. A reply to HEAD stays without its body
// (known once the request line is read, which a header past the limit never is).
void session::fail(int status) {
  bool head = framing_.head || (reader_ && reader_->request.method == "HEAD");
  framing_ = {.close = true, .head = head};
  reader_.reset();
  HTTPReply reply;
  if (status == 503) {
    reply = jsonError(503, "busy", "The helper has too little memory for this request right now.");
  } else {
    reply = plainText(status);
  }
  for (auto& h : reply_.headers) {
    if (!reply.header(h.first)) reply.headers.push_back(std::move(h));
  }
  reply_ = HTTPReply();
  respond(std::move(reply));
}

// The body does not fit what is left of the memory budget: the handler says so, and the rest of
// the body is never read.
void session::refuseOverBudget() {
  framing_ = {.close = true, .head = framing_.head};
  HTTPReply reply = std::move(reply_);
  if (server_.handler().overBudget) {
    server_.handler().overBudget(reply, reader_->request);
  } else {
    reply = jsonError(503, "busy", "The helper has too much waiting to take this request.");
  }
  reader_.reset();
  respond(std::move(reply));
}

// Every write has the same limit: the time it may go without the client taking a byte. A
// client that reads slowly keeps its connection; one that stops reading loses it.
void session::writeMore() {
  // At most writeChunk at a time, as Asio's own async_write does: Windows' overlapped sends
  // of many megabytes in one call stall under Wine.
  std::size_t headAt = std::min(written_, out_.size());
  std::size_t bodyAt = written_ - headAt;
  std::size_t headLen = std::min(out_.size() - headAt, writeChunk);
  std::size_t bodyLen = std::min(outBody_.size() - bodyAt, writeChunk - headLen);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_.data() + headAt, headLen),
                                            asio::buffer(outBody_.data() + bodyAt, bodyLen)};
  socket_.async_write_some(
      buffers, [self = shared_from_this()](error_code ec, std::size_t n) { self->onWrote(ec, n); });
  writeTimer_.expires_after(server_.options().writeTimeout);
  writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec == asio::error::operation_aborted || self->state_ == State::closed) return;
    self->closeNow();
  });
}

void session::onWrote(error_code ec, std::size_t n) {
  if (state_ == State::closed) {
    out_ = std::string();
    outBody_ = std::string();
    return;
  }
  written_ += n;
  if (!ec && written_ < out_.size() + outBody_.size()) {
    if (n > 0) progressed();
    return writeMore();
  }
  writeTimer_.cancel();
  onWritten(ec);
}

void session::onWritten(error_code ec) {
  if (state_ == State::closed) return;
  out_ = std::string();
  outBody_ = std::string();
  if (ec || peerGone_) return closeNow();
  server_.replied(ticket_);
  if (framing_.close) return closeGracefully();
  beginRequest();
}

void session::closeGracefully() {
  state_ = State::closing;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  closingSince_ = std::chrono::steady_clock::now();
  arm(lingerTime);
  advance();
}

void session::closeNow() {
  server_.replied(ticket_);
  // A request still served or streamed ends with its connection.
  if (ctx_) ctx_->cancel();
  state_ = State::closed;
  timer_.cancel();  // the waits hold the session
  writeTimer_.cancel();
  quiet_.cancel();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // Its place is free from now on, not once the waits still holding the session have ended: a
  // connection closed but not yet destroyed would otherwise fill the table with nothing to
  // evict, and a new one would be turned away or made room for by one being read.
  server_.release(ticket_);
}

void session::evict() {
  if (state_ == State::closed) return;
  if (state_ != State::running && state_ != State::streaming) return closeNow();
  // Its request began to be served since it was chosen: it stays, and holds its place again.
  server_.reclaim(ticket_);
}

void session::arm(std::chrono::nanoseconds after) {
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec == asio::error::operation_aborted || self->state_ == State::closed) return;
    // Out of time for a header, a body or the linger; the reply being written has none.
    if (self->state_ != State::running && self->state_ != State::streaming &&
        self->state_ != State::writing) {
      self->closeNow();
    }
  });
}

void session::disarm() { timer_.cancel(); }

// Progress is a step of a request or reply done: connected, a header or body read whole, a
// reply begun, a byte of it taken. Bytes of a header or body trickling in are not: a connection
// that sends one byte at a time has made no progress since its request began.
void session::progressed() { server_.progressed(ticket_, weak_from_this()); }

}  // namespace base
