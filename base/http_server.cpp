#include "base/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

#include "base/http_session.h"
#include "base/os.h"
#include "base/thread.h"

namespace base {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Accept errors (out of descriptors, say) are retried after this pause.
constexpr auto acceptRetry = std::chrono::milliseconds(50);
// How long a stop waits for the replies and streams being written.
constexpr auto stopGrace = std::chrono::seconds(5);

// With a stack of the program's own size: serving steps parse JSON.
bool startDetached(std::function<void()> fn) {
  Thread t;
  if (!t.start(std::move(fn))) return false;
  t.detach();
  return true;
}

class serverImpl final : public Server {
 public:
  serverImpl(ServerOptions options, Handler handler)
      : state_(std::move(options), std::move(handler)),
        lanes_(makeLanes(state_.options().ioThreads)),
        acceptor_(lanes_[0]->ioc),
        retry_(lanes_[0]->ioc) {}

  // No lane runs now (run() has returned or never ran), so no request begins to be served
  // meanwhile: those found running are all there are.
  ~serverImpl() override {
    error_code ec;
    acceptor_.close(ec);
    // Outside the state's lock: a context's callbacks run whatever code waits on it, which may
    // need the lock (an answer given on the spot is told to the state).
    for (const auto& ctx : state_.runningContexts()) ctx->cancel();
    state_.waitAnswered();
    // The sessions still queued on the io_context go with it, before the state they use.
  }

  error_code open(const tcp::endpoint& endpoint) {
    error_code ec;
    // By hand rather than by the acceptor's constructor, which would set SO_REUSEADDR
    // everywhere.
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return ec;
    if (int e = setListenOptions(acceptor_.native_handle())) {
      return error_code(e, boost::system::system_category());
    }
    acceptor_.bind(endpoint, ec);
    if (ec) return ec;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return ec;
    port_ = local.port();
    // Where the system names no owner even for our own listener (Wine 8), it cannot tell any
    // connection's user: then every connection is served.
    checkPeers_ = local.address().is_v4() &&
                  listenerOwner({local.address().to_v4().to_uint(), port_}) != SocketOwner::unknown;
    return {};
  }

  // The loopback port is open to every user of the computer: a connection is served only when
  // its client socket is our own user's, known before a byte of it is read.
  bool fromOwnUser(const tcp::socket& socket) const {
    if (!checkPeers_) return true;
    error_code ec, ec2;
    auto local = socket.local_endpoint(ec);
    auto remote = socket.remote_endpoint(ec2);
    if (ec || ec2 || !local.address().is_v4() || !remote.address().is_v4()) return false;
    return peerOwner({local.address().to_v4().to_uint(), local.port()},
                     {remote.address().to_v4().to_uint(), remote.port()}) == SocketOwner::ownUser;
  }

  void accept() {
    // Connections are dealt out over the lanes in turn.
    asio::io_context& lane = lanes_[next_++ % lanes_.size()]->ioc;
    acceptor_.async_accept(lane, [this](error_code ec, tcp::socket socket) {
      if (!acceptor_.is_open()) return;
      if (ec) {
        retry_.expires_after(acceptRetry);
        retry_.async_wait([this](error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      try {
        if (fromOwnUser(socket)) admit(std::move(socket));
      } catch (const std::exception&) {  // no memory for the session: the connection closes
      }
      accept();
    });
  }

  // At the bound the connection that has made the least progress for longest makes room; when
  // every one is being served, the new one is told so and closed; past the bound of those being
  // told, it is closed unanswered.
  void admit(tcp::socket socket) {
    serverState::admission a = state_.admit();
    if (a.drop) return;  // the socket closes here
    if (a.evict) asio::post(a.evict->executor(), [evicted = a.evict] { evicted->evict(); });
    auto s = std::make_shared<session>(state_, std::move(socket), a.refuse);
    s->progressed();  // in the order accepted
    asio::dispatch(s->executor(), [s] { s->start(); });
  }

  std::uint16_t port() const override { return port_; }
  bool checksPeerUser() const override { return checkPeers_; }

  void stopLanes() {
    grace_.cancel();
    for (auto& l : lanes_) l->ioc.stop();
  }

  void run() override {
    std::vector<std::thread> more;
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      more.emplace_back([this, i] { serve(lanes_[i]->ioc); });
    }
    serve(lanes_[0]->ioc);
    for (auto& t : more) t.join();
  }

  void stop() override {
    asio::post(lanes_[0]->ioc, [this] {
      error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
      auto step = state_.stop([this] { asio::post(lanes_[0]->ioc, [this] { stopLanes(); }); });
      if (step == serverState::toStop::already) return;
      if (step == serverState::toStop::now) return stopLanes();
      // A reader that does not take its reply keeps the helper no longer than this.
      grace_.expires_after(stopGrace);
      grace_.async_wait([this](error_code ec) {
        if (!ec) stopLanes();
      });
    });
  }

 private:
  // An io_context and the one thread that runs it, so that its sessions need no strand.
  struct lane {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    // Makes the lane's reactor (on Linux its epoll, eventfd and timerfd) now: else the accept
    // that first hands the lane a connection makes it, and with no descriptor left the throw
    // ends the accepting for good.
    asio::steady_timer reactor{ioc};
  };

  static std::vector<std::unique_ptr<lane>> makeLanes(unsigned n) {
    std::vector<std::unique_ptr<lane>> lanes;
    for (unsigned i = 0; i < std::max(1u, n); ++i) lanes.push_back(std::make_unique<lane>());
    return lanes;
  }

  // A connection whose step threw (out of memory, say) is dropped with it; the others go on.
  static void serve(asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception&) {
      }
    }
  }

  // Declared first, destroyed last: the sessions queued in the lanes refer to it.
  serverState state_;
  std::vector<std::unique_ptr<lane>> lanes_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  asio::steady_timer grace_{lanes_[0]->ioc};
  std::size_t next_ = 0;
  std::uint16_t port_ = 0;
  bool checkPeers_ = false;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  // "Port taken" is decided on the error code: Wine has no message text for it.
  auto failed = [](const error_code& ec) {
    return Status::Error(ec == asio::error::address_in_use ? Code::inUse : Code::failed,
                         ec.message());
  };
  error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) return failed(ec);
  tcp::endpoint endpoint(address, options.port);
  if (!options.startThread) options.startThread = startDetached;
  auto server = std::make_unique<serverImpl>(std::move(options), std::move(handler));
  if ((ec = server->open(endpoint))) return failed(ec);
  server->accept();
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace base
