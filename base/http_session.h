// One connection, in the shape of Beast's server examples: it reads a request with deadlines,
// lets the handler's header step answer it on the I/O thread or has its serving step run on a
// thread of its own, writes the reply, and goes on with the next request. Everything but that
// thread runs on the connection's strand. The sessions share one serverState, which outlives
// them and is guarded by its mu.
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
#include <vector>

#include "base/http_request_reader.h"
#include "base/http_server.h"

namespace base {

class session;

struct serverState {
  serverState(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  ServerOptions options;
  Handler handler;

  std::mutex mu;
  std::size_t open = 0;                    // sessions alive
  std::list<std::weak_ptr<session>> idle;  // waiting for a request, the longest waiting first
  std::vector<ContextPtr> running;         // contexts of the requests not yet answered
  std::condition_variable servingEnded;
  bool ending = false;  // the server is being destroyed: serving steps start canceled
  // Replies and streams not yet written whole; once stopping, the last of them written ends
  // the server's run (stopNow).
  std::size_t unwritten = 0;
  bool stopping = false;
  std::function<void()> stopNow;
};

class session : public std::enable_shared_from_this<session> {
 public:
  session(serverState& state, boost::asio::ip::tcp::socket socket);
  ~session();

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  // On the session's strand.
  void start();
  // Closes the connection if it still waits for a request; at the bound of open connections.
  void closeIfIdle();

  // Takes the oldest idle session off the idle list; the caller closes it. Under state.mu.
  static std::shared_ptr<session> takeOldestIdle(serverState& state);

  // What a started request's answer does, on the session's strand.
  void onServed(HTTPReply reply);
  void onOpened(HTTPReply head, std::chrono::nanoseconds quiet, std::function<void()> onQuiet,
                std::shared_ptr<std::atomic<std::size_t>> unsent);
  void onPiece(std::string piece, bool last);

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
  void onPiecesWritten(boost::system::error_code ec);
  void armQuiet(std::chrono::nanoseconds after);
  void endStream();
  void becomeUnwritten();
  void becomeWritten();
  void respond(HTTPReply reply);
  void fail(int status);
  void onWritten(boost::system::error_code ec);
  void closeGracefully();
  void closeNow();
  void arm(std::chrono::nanoseconds after);
  void disarm();
  void becomeIdle();
  void leaveIdle();  // under state_.mu

  serverState& server_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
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
  bool http11_ = false;
  Step step_ = Step::serve;
  ContextPtr ctx_;  // of the serving step that runs
  std::string out_, outBody_;
  bool unwritten_ = false;  // counted in server_.unwritten
  // An open stream: pieces framed and waiting, the ones being written, and their payloads.
  std::string pending_, sending_;
  std::size_t pendingPayload_ = 0, sendingPayload_ = 0;
  bool sendingNow_ = false, streamEnded_ = false, chunked_ = false;
  std::shared_ptr<std::atomic<std::size_t>> unsent_;
  boost::asio::steady_timer quiet_;
  std::chrono::nanoseconds quietAfter_{};
  std::chrono::steady_clock::time_point lastPiece_;
  std::function<void()> onQuiet_;
  // Guarded by server_.mu.
  bool idle_ = false;
  std::list<std::weak_ptr<session>>::iterator idleAt_;
};

}  // namespace base
