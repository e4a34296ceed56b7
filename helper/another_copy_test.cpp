/*
 * Runs whoHoldsPort against real listeners on loopback: a helper's own root reply must give
 * ownCopy, while other replies, a silent listener and a closed port must give otherProgram.
 * Serving runs its server on a second thread, because whoHoldsPort blocks the test's thread while
 * it waits for the reply.
 */
#include "helper/another_copy.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "base/http_server.h"
#include "helper/helper.h"

namespace {

using namespace std::chrono_literals;

// A server on a port of its own, serving `handler` until the end of the test.
struct Serving {
  explicit Serving(base::Handler handler) {
    auto s = base::Server::Listen(base::ServerOptions{}, std::move(handler));
    EXPECT_TRUE(s.ok()) << s.message();
    if (s.ok()) server = std::move(*s);
    runner = std::thread([this] { server->run(); });
  }
  ~Serving() {
    // Stopping comes first so that run() returns and join() can end; a std::thread destroyed while
    // still joinable would terminate the process.
    server->stop();
    runner.join();
  }
  std::uint16_t port() const { return server->port(); }

  std::unique_ptr<base::Server> server;
  std::thread runner;
};

TEST(AnotherCopy, OnlyTheHelpersOwnRootReplyCounts) {
  // Declared before the server, so destroyed after it: the handler refers to h until the server's
  // thread is joined.
  auto h = helper::NewHelper({"https://app.test"}, 0, "", 1);
  Serving copy(
      [&h](base::HTTPReply& reply, base::HTTPRequest& request) { h->ServeHTTP(reply, request); });
  // The Host check wants the port the copy serves on, as a real copy's does.
  h->Port = copy.port();
  EXPECT_EQ(helper::whoHoldsPort(copy.port()), helper::PortHolder::ownCopy);

  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // Each reply fails a different step of the root reply check; the 500 is turned down before its
  // body is parsed.
  const Case others[] = {
      {"another name", 200, R"({"helper":"1.0.0","name":"some other tool"})"},
      {"no name", 200, R"({"helper":"1.0.0"})"},
      {"not JSON", 200, "lumetra Claude helper"},
      {"name as a number", 200, R"({"name":1})"},
      {"an error status", 500, R"({"name":"lumetra Claude helper"})"},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    Serving other([&c](base::HTTPReply& reply, base::HTTPRequest&) {
      reply.status = c.status;
      reply.body = c.body;
    });
    EXPECT_EQ(helper::whoHoldsPort(other.port()), helper::PortHolder::otherProgram);
  }
}

TEST(AnotherCopy, SilentOrAbsentProgramIsNoCopy) {
  boost::asio::io_context io;
  // Listening, so connections complete, but never reading or answering.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_EQ(helper::whoHoldsPort(silent.local_endpoint().port(), 300ms),
            helper::PortHolder::otherProgram);

  // Port 0 lets the system pick a free port; once the acceptor closes at the end of the block,
  // nothing listens there.
  std::uint16_t closed = 0;
  {
    boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = gone.local_endpoint().port();
  }
  EXPECT_EQ(helper::whoHoldsPort(closed, 300ms), helper::PortHolder::otherProgram);
}

}  // namespace
