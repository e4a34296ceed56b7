// One connection, in the shape of Beast's server examples: it reads a request with deadlines,
// lets the handler's header step answer it on the I/O thread or has its serving step run on a
// thread of its own, writes the reply, and goes on with the next request. Everything but that
// thread runs on the connection's I/O thread (its lane: one io_context run by one thread, so no
// strand is needed). The sessions share one serverState, which outlives them and is guarded by
// its mu.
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

#include "base/http_request_reader.h"
#include "base/http_server.h"

namespace base {

class session;

struct serverState {
  serverState(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        budget(std::make_shared<Budget>(options.memoryBudget)) {}

  ServerOptions options;
  Handler handler;
  std::shared_ptr<Budget> budget;

  std::mutex mu;
  std::size_t open = 0;      // sessions holding a place within the bound
  std::size_t refusing = 0;  // sessions turned away at the bound and saying so
  // The sessions that may make room at the bound (all but those being served and those turned
  // away), the one whose last progress is oldest first.
  std::list<std::weak_ptr<session>> byProgress;
  std::vector<ContextPtr> running;  // contexts of the requests not yet answered
  std::condition_variable servingEnded;
  // The server is being destroyed and has canceled the contexts it found running: a serving step
  // that its I/O threads still start on their way out starts canceled.
  bool ending = false;
  // Replies and streams not yet written whole; once stopping, the last of them written ends
  // the server's run (stopNow).
  std::size_t unwritten = 0;
  bool stopping = false;
  std::function<void()> stopNow;
};

class session : public std::enable_shared_from_this<session> {
 public:
  // A session that `refuse`s answers at once with a JSON 503 "busy" and closes.
  session(serverState& state, boost::asio::ip::tcp::socket socket, bool refuse = false);
  ~session();

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  // On the session's I/O thread.
  void start();
  // Closes the connection to make room at the bound, unless its request is now being served.
  void evict();

  // Takes the session with the oldest progress off the list; the caller evicts it. Under
  // state.mu.
  static std::shared_ptr<session> takeLeastProgress(serverState& state);
  // Marks progress: the session goes to the end of the list. From its I/O thread, or from the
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
  void armQuiet(std::chrono::nanoseconds after);
  void endStream();
  void becomeUnwritten();
  void becomeWritten();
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
  void unlist();  // under server_.mu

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
  bool closeAfter_ = false;   // the current reply ends the connection
  bool keepAliveHeader_ = false;
  bool head_ = false;
  std::chrono::steady_clock::time_point closingSince_;
  const bool refuse_;
  bool http11_ = false;
  Step step_ = Step::serve;
  ContextPtr ctx_;  // of the serving step that runs
  std::string out_, outBody_;
  std::size_t written_ = 0;  // of out_ and outBody_ together
  bool unwritten_ = false;   // counted in server_.unwritten
  // An open stream: pieces framed and waiting, the ones being written, and their payloads.
  std::string pending_, sending_;
  std::size_t pendingPayload_ = 0, sendingPayload_ = 0, sentAt_ = 0;
  bool sendingNow_ = false, streamEnded_ = false, chunked_ = false;
  std::shared_ptr<std::atomic<std::size_t>> unsent_;
  boost::asio::steady_timer quiet_;
  std::chrono::nanoseconds quietAfter_{};
  std::chrono::steady_clock::time_point lastPiece_;
  std::function<void()> onQuiet_;
  // Guarded by server_.mu.
  bool counted_ = false;  // in server_.open
  bool listed_ = false;
  std::list<std::weak_ptr<session>>::iterator listedAt_;
};

}  // namespace base
