// One connection, in the shape of Beast's server examples: it reads a request with deadlines,
// lets the handler's header step answer it on the I/O thread or has its serving step run on a
// thread of its own, writes the reply, and goes on with the next request. Everything but that
// thread runs on the connection's I/O thread (its lane: one io_context run by one thread, so no
// strand is needed). The sessions of a server share one serverState, which outlives them and
// which they ask for their place within the connection bound and report their steps to.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_message.h"
#include "base/http_reply.h"
#include "base/http_request_reader.h"

namespace base {

class session;

// What the sessions of one server share: its options and handler (fixed from the start), the
// memory budget, and, under its own lock, the places within the connection bound, the order of
// progress, the contexts of the requests being served, and the replies not yet written when
// stopping. Every operation locks inside; none runs a callback under the lock.
class serverState {
 public:
  class ticket;

 private:
  struct listing {
    std::weak_ptr<session> owner;
    ticket* held;  // the owner's, alive while it is listed
  };

 public:
  // A session's standing with the server: a place within the bound or a refusal, where it
  // stands in the order of progress, a reply of it on its way. Held by the session, read and
  // changed only by the server's operations.
  class ticket {
    friend class serverState;
    bool counted = false;    // holds a place within the bound
    bool refused = false;    // turned away at the bound and saying so
    bool unwritten = false;  // a reply or stream of it is on its way
    bool listed = false;
    std::list<listing>::iterator at;
  };

  serverState(ServerOptions options, Handler handler);

  const ServerOptions& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  const std::shared_ptr<Budget>& budget() const { return budget_; }

  // For a new connection, on the acceptor's thread. Below the bound it is let in. At the bound
  // the session that has made the least progress for longest gives its place to it now (and is
  // returned, for the caller to evict); when every one is being served, the new one is told
  // "busy" (refuse), unless too many are being told already (drop: closed unanswered).
  struct admission {
    std::shared_ptr<session> evict;
    bool refuse = false;
    bool drop = false;
  };
  admission admit();

  // A session made and destroyed: it takes its place (or its refusal) and gives it back.
  void join(ticket& t, bool refused);
  void leave(ticket& t);
  // A session closed: its place is free from now on. One chosen to make room whose request was
  // being served by then holds a place again (reclaim).
  void release(ticket& t);
  void reclaim(ticket& t);
  // A step of progress: the session goes to the end of the order. Not for one that holds no
  // place (refused, or chosen to make room): it must not be chosen twice.
  void progressed(ticket& t, std::weak_ptr<session> s);
  // A request begins to be served (its session is not closed to make room meanwhile) and is
  // answered: the server's destruction waits for the answer.
  void serving(ticket& t, ContextPtr ctx);
  void answered(const ContextPtr& ctx);
  // A reply or stream is on its way, and has been written whole (or dropped with its
  // connection): a stopping server waits for the last of them.
  void replying(ticket& t);
  void replied(ticket& t);

  // Marks the server stopping; from then on the last reply written whole runs `whenWritten`.
  // What the caller does now: nothing (it was stopping already), stop (no reply is on its way),
  // or wait for the replies (a grace at most).
  enum class toStop { already, now, afterReplies };
  toStop stop(std::function<void()> whenWritten);
  // For the server's destruction: the contexts of the requests being served (to cancel outside
  // the lock: their callbacks run any code), then the wait for their answers.
  std::vector<ContextPtr> runningContexts();
  void waitAnswered();

 private:
  void unlist(ticket& t);  // under mu_

  const ServerOptions options_;
  const Handler handler_;
  const std::shared_ptr<Budget> budget_;

  std::mutex mu_;
  std::size_t open_ = 0;      // sessions holding a place within the bound
  std::size_t refusing_ = 0;  // sessions turned away at the bound and saying so
  // The sessions that may make room at the bound (all but those being served and those turned
  // away), the one whose last progress is oldest first.
  std::list<listing> byProgress_;
  std::vector<ContextPtr> running_;  // contexts of the requests not yet answered
  std::condition_variable answered_;
  std::size_t unwritten_ = 0;  // replies and streams not yet written whole
  bool stopping_ = false;
  std::function<void()> stopNow_;
};

class session : public std::enable_shared_from_this<session> {
 public:
  // A session that `refuse`s answers at once with a JSON 503 "busy" and closes.
  session(serverState& state, boost::asio::ip::tcp::socket socket, bool refuse = false);
  ~session();

  // Its lane's; from any thread (a socket's executor is fixed when it is made).
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  // On the session's I/O thread.
  void start();
  // Closes the connection to make room at the bound, unless its request is now being served.
  void evict();

  // Marks progress: the session goes to the end of the order. From its I/O thread, or from the
  // acceptor before its first step.
  void progressed();

  // What a started request's answer does, on the session's I/O thread.
  void onServed(HTTPReply reply);
  void onOpened(HTTPReply head, std::chrono::nanoseconds quiet, std::function<void()> onQuiet,
                std::shared_ptr<std::atomic<std::size_t>> unsent);
  void onPiece(std::string_view piece, bool last);

 private:
  enum class State { header, body, running, streaming, writing, closing, closed };

  void beginRequest();
  void advance();
  void read();
  void onReadable(boost::system::error_code ec);
  void peerEnded();
  void parseHeader();
  void onHeader();
  void parseBody();
  void settle();
  void serve();
  void keepPipelined();
  void writePieces();
  void onPiecesWritten(boost::system::error_code ec, std::size_t n);
  void streamWritten();
  void armQuiet(std::chrono::nanoseconds after);
  void endStream();
  void respond(HTTPReply reply);
  void fail(int status);
  void refuseOverBudget();
  void writeMore();
  void onWrote(boost::system::error_code ec, std::size_t n);
  void onWritten(boost::system::error_code ec);
  void closeGracefully();
  void closeNow();
  void arm(std::chrono::nanoseconds after);
  void disarm();

  serverState& server_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer writeTimer_;  // the time a write may go without progress
  boost::beast::flat_buffer buffer_;
  std::optional<requestReader> reader_;
  HTTPReply reply_;  // as the header step left it
  State state_ = State::header;
  bool reading_ = false;
  bool firstRequest_ = true;
  bool headerClock_ = false;  // the header time limit runs (else the idle one)
  bool peerGone_ = false;     // the client ended its side or the socket failed
  // How the current request's reply goes on the wire: from its header (settle), made to close
  // by what happens before the connection could carry another request, and, for a stream, the
  // end of its body fixed when its head is framed.
  framing framing_;
  std::chrono::steady_clock::time_point closingSince_;
  const bool refuse_;
  Step step_ = Step::serve;
  ContextPtr ctx_;  // of the serving step that runs
  std::string out_, outBody_;
  std::size_t written_ = 0;  // of out_ and outBody_ together
  // An open stream: pieces framed and waiting, the ones being written, and their payloads.
  std::string pending_, sending_;
  std::size_t pendingPayload_ = 0, sendingPayload_ = 0, sentAt_ = 0;
  bool sendingNow_ = false, streamEnded_ = false;
  std::shared_ptr<std::atomic<std::size_t>> unsent_;
  boost::asio::steady_timer quiet_;
  std::chrono::nanoseconds quietAfter_{};
  std::chrono::steady_clock::time_point lastPiece_;
  std::function<void()> onQuiet_;
  serverState::ticket ticket_;
};

}  // namespace base
