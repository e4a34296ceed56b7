#include "base/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "testutil.h"

using namespace std::chrono_literals;
using base::Err;
using base::HTTPReply;
using base::HTTPRequest;
using base::Server;
using base::ServerOptions;
using testutil::Conn;

namespace {

// What the handler saw: each request as it started, and how its context stood at the end.
class Seen {
 public:
  void started(const HTTPRequest& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    cv_.notify_all();
  }
  void finished(Err e) {
    std::lock_guard lock(mu_);
    ends_.push_back(e);
    cv_.notify_all();
  }
  bool waitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
  }
  bool waitFinished(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ends_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  HTTPRequest request(std::size_t i) {
    std::lock_guard lock(mu_);
    return requests_.at(i);
  }
  Err end(std::size_t i) {
    std::lock_guard lock(mu_);
    return ends_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HTTPRequest> requests_;
  std::vector<Err> ends_;
};

class HTTPServer : public ::testing::Test {
 protected:
  void TearDown() override { stopServer(); }

  void start(base::Handler handler) {
    auto s = Server::Listen(options, std::move(handler));
    ASSERT_TRUE(s.ok()) << s.message();
    server = std::move(*s);
    runner = std::thread([this] { server->run(); });
  }

  // A handler that records each request and echoes its body. "/pause" waits 200 ms and
  // "/block" up to 10 s on the request's context; "/big" replies with 16 MiB.
  void startEcho() {
    start([this](HTTPReply& reply, HTTPRequest& req) {
      seen.started(req);
      if (req.path == "/pause") req.context->waitUntil(std::chrono::steady_clock::now() + 200ms);
      if (req.path == "/block") req.context->waitUntil(std::chrono::steady_clock::now() + 10s);
      reply.set("X-Path", req.path);
      reply.body = req.path == "/big" ? std::string(16 << 20, 'b') : req.body;
      seen.finished(req.context->err());
    });
  }

  void stopServer() {
    if (!server) return;
    server->stop();
    runner.join();
    server.reset();
  }

  std::uint16_t port() const { return server->port(); }

  // Sends `raw` on a connection of its own and expects `status`; a 431 also closes it.
  void expectStatus(const std::string& raw, int status) {
    Conn c(port());
    ASSERT_TRUE(c.send(raw));
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    if (status == 431) {
      EXPECT_EQ(res->header("Connection"), "close");
      EXPECT_TRUE(c.readAll());
    }
  }

  ServerOptions options;
  std::unique_ptr<Server> server;
  std::thread runner;
  Seen seen;
};

TEST_F(HTTPServer, HandlerGetsTheRequestAsSent) {
  startEcho();
  struct Case {
    const char* name;
    std::string raw;
    std::string method, target, path, host, body;
  };
  const Case cases[] = {
      {"escapes decoded, query dropped",
       "GET /v1/%68ealth?x=1 HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n", "GET", "/v1/%68ealth?x=1",
       "/v1/health", "127.0.0.1:47321", ""},
      {"method as sent, HTTP/1.0 without Host", "delete /a%2Fb%20c HTTP/1.0\r\n\r\n", "delete",
       "/a%2Fb%20c", "/a/b c", "", ""},
      // The target's authority is the request's host; the Host header gives way to it.
      {"absolute form", "GET http://localhost:1/x/y?q HTTP/1.1\r\nHost: [::1]:1\r\n\r\n", "GET",
       "http://localhost:1/x/y?q", "/x/y", "localhost:1", ""},
      {"sized body", "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/c",
       "/c", "h", "hello"},
      {"chunked body",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nhel\r\n2;x=1\r\nlo\r\n0\r\n\r\n",
       "POST", "/c", "/c", "h", "hello"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto res = testutil::request(port(), c.raw);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
    ASSERT_TRUE(seen.waitStarted(i + 1));
    auto req = seen.request(i);
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.body, c.body);
    EXPECT_FALSE(req.bodyTooLarge);
  }
}

TEST_F(HTTPServer, HeadersKeepOrderCaseAndDuplicates) {
  startEcho();
  ASSERT_TRUE(testutil::request(
      port(), "GET / HTTP/1.1\r\nHost: a\r\nX-B: 1\r\nx-a: 2\r\nX-B: 3\r\nX-C: 4\r\n\r\n"));
  ASSERT_TRUE(seen.waitStarted(1));
  auto req = seen.request(0);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "a"}, {"X-B", "1"}, {"x-a", "2"}, {"X-B", "3"}, {"X-C", "4"}};
  EXPECT_EQ(req.headers, want);
  EXPECT_EQ(req.host, "a");
  EXPECT_EQ(req.header("x-b"), "1");
  EXPECT_EQ(req.header("X-A"), "2");
  EXPECT_FALSE(req.header("X-D"));
}

TEST_F(HTTPServer, ReplyIsFramedByTheServer) {
  options.memoryBudget = 1 << 20;
  start([](HTTPReply& reply, HTTPRequest& req) {
    if (req.path == "/created") {
      reply.status = 201;
      reply.headers = {
          {"X-One", "1"}, {"X-One", "2"}, {"Content-Length", "99"}, {"X-Split", "a\r\nX-Evil: 1"}};
      reply.body = "made";
    } else if (req.path == "/none") {
      reply.status = 204;
      reply.body = "dropped";
    } else if (req.path == "/odd") {
      reply.status = 299;
    }
  });
  Conn c(port());
  // Each reply must be framed exactly, or the next one on the connection is misread.
  const std::pair<const char*, const char*> cases[] = {
      {"/created",
       "HTTP/1.1 201 Created\r\nX-One: 1\r\nX-One: 2\r\nX-Split: a  X-Evil: 1\r\n"
       "Content-Length: 4\r\n\r\nmade"},
      {"/none", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"/empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"/odd", "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& [path, raw] : cases) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->raw, raw);
  }
  // A reply to HEAD gives the length of the body it leaves out; the next reply follows it.
  ASSERT_TRUE(
      c.send("HEAD /created HTTP/1.1\r\nHost: h\r\n\r\nGET /none HTTP/1.1\r\nHost: "
             "h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.readAll(),
            "HTTP/1.1 201 Created\r\nX-One: 1\r\nX-One: 2\r\nX-Split: a  X-Evil: 1\r\n"
            "Content-Length: 4\r\n\r\n"
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");

  // So does the server's own refusal of a HEAD, in its header or its body, before the close.
  const std::string plain400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 15\r\nConnection: close\r\n\r\n";
  std::string manyFields = "HEAD / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 100; ++i) manyFields += "a:\r\n";
  const std::pair<std::string, std::string> refused[] = {
      {"HEAD / HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n", plain400},
      {"HEAD / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", plain400},
      {"HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", plain400},
      {manyFields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"},
      {"HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Cache-Control: no-store\r\nContent-Length: 83\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [raw, reply] : refused) {
    SCOPED_TRACE(raw.substr(0, 60));
    Conn r(port());
    ASSERT_TRUE(r.send(raw));
    EXPECT_EQ(r.readAll(), reply);
  }
}

TEST_F(HTTPServer, ConnectionStaysOpenOrClosesAsAsked) {
  startEcho();
  struct Case {
    const char* name;
    const char* raw;
    bool staysOpen;
    std::optional<std::string> connection;  // the reply's Connection header
  };
  const Case cases[] = {
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, std::nullopt},
      {"HTTP/1.1 with close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false,
       "close"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false, "close"},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    ASSERT_TRUE(conn.send(c.raw));
    auto res = conn.readResponse();
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->raw.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(res->header("Connection"), c.connection);
    if (c.staysOpen) {
      ASSERT_TRUE(conn.send(c.raw));
      auto second = conn.readResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->status, 200);
    } else {
      EXPECT_EQ(conn.readAll(), "");
    }
  }
}

TEST_F(HTTPServer, PipelinedRequestsAreAnsweredInOrderWithoutCancelling) {
  startEcho();
  Conn c(port());
  // The second request comes with the first, the third while the first handler runs; neither
  // is a disconnect.
  ASSERT_TRUE(
      c.send("GET /pause HTTP/1.1\r\nHost: h\r\n\r\nPOST /second HTTP/1.1\r\nHost: "
             "h\r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_TRUE(seen.waitStarted(1));
  ASSERT_TRUE(c.send("GET /third HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* path : {"/pause", "/second", "/third"}) {
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->header("X-Path"), path);
  }
  ASSERT_TRUE(seen.waitFinished(3));
  EXPECT_EQ(seen.end(0), Err::none);
  EXPECT_EQ(seen.request(1).body, "hi");
}

TEST_F(HTTPServer, ExpectContinueGetsTheGoAheadBeforeTheBody) {
  startEcho();
  Conn c(port());
  ASSERT_TRUE(
      c.send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(seen.count(), 0u);
  ASSERT_TRUE(c.send("hello"));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");

  // Without a body there is nothing to wait for, so no interim reply.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n"));
  res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HTTPServer, BodyPastTheLimitIsCutAndEndsTheConnection) {
  options.bodyLimit = 1000;
  startEcho();
  auto sized = [](std::size_t declared, std::size_t sent) {
    return "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + std::string(sent, 'x');
  };
  auto chunked = [](std::size_t a, std::size_t b) {
    auto hex = [](std::size_t n) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%zx", n);
      return std::string(buf);
    };
    return "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(a) + "\r\n" +
           std::string(a, 'x') + "\r\n" + hex(b) + "\r\n" + std::string(b, 'x') + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string raw;
    bool tooLarge;
  };
  const Case cases[] = {
      {"sized, at the limit", sized(1000, 1000), false},
      {"sized, one byte over", sized(1001, 1001), true},
      // The handler runs at the limit, without waiting for the rest of a declared length.
      {"sized, declared far over", sized(100000000, 1000), true},
      // Unread bytes must not turn the close into a reset that destroys the reply.
      {"sized, far over and sent", sized(100000000, 1000 + (1 << 20)), true},
      {"chunked, at the limit", chunked(500, 500), false},
      {"chunked, over", chunked(600, 600), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = seen.count();
    Conn conn(port());
    ASSERT_TRUE(conn.send(c.raw));
    auto res = conn.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(1000, 'x'));
    ASSERT_TRUE(seen.waitStarted(before + 1));
    EXPECT_EQ(seen.request(before).bodyTooLarge, c.tooLarge);
    if (c.tooLarge) {
      EXPECT_EQ(res->header("Connection"), "close");
      EXPECT_TRUE(conn.readAll());
    } else {
      ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_TRUE(conn.readResponse());
    }
  }
}

TEST_F(HTTPServer, HeaderPastTheLimitGets431) {
  options.headerLimit = 2000;
  startEcho();
  // A request whose header, request line to blank line, is `size` bytes.
  auto ofSize = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
  };
  auto many = [](int fields) {
    std::string r = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < fields; ++i) r += "a:\r\n";
    return r + "\r\n";
  };
  const std::pair<std::string, int> cases[] = {
      {ofSize(2000), 200},
      {ofSize(2001), 431},
      {ofSize(100000), 431},
      {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 431},
      // The fields are bounded in number too: Host and 99 more pass, one more does not.
      {many(99), 200},
      {many(100), 431},
  };
  for (const auto& [raw, status] : cases) {
    SCOPED_TRACE(raw.size());
    expectStatus(raw, status);
  }
  EXPECT_EQ(seen.count(), 2u);
}

// A header within the byte limit made of empty fields, which would cost a hundred times its
// size in memory, is refused, and the server serves on.
TEST_F(HTTPServer, HeaderOfCountlessEmptyFieldsGets431) {
  startEcho();
  std::string raw = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 200000; ++i) raw += "a:\r\n";
  expectStatus(raw + "\r\n", 431);
  expectStatus("GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200);
}

// Chunk extensions and trailers are header bytes: they count against the same limit, whether
// their line ends or not.
TEST_F(HTTPServer, ChunkLinesAndTrailersCountAgainstTheHeaderLimit) {
  options.headerLimit = 2000;
  startEcho();
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string manyExtensions;
  for (int i = 0; i < 30; ++i) manyExtensions += "1;ext=" + std::string(100, 'e') + "\r\nx\r\n";
  const std::pair<std::string, int> cases[] = {
      {head + "1\r\nx\r\n0\r\nX-T: " + std::string(1000, 't') + "\r\n\r\n", 200},
      {head + "0\r\nX-T: " + std::string(3000, 't'), 431},  // a trailer line that never ends
      {head + "1\r\nx\r\n0\r\nX-A: " + std::string(1500, 'a') +
           "\r\nX-B: " + std::string(1500, 'b') + "\r\n\r\n",
       431},
      {head + "5;" + std::string(3000, 'e'), 431},  // an extension that never ends
      {head + manyExtensions + "0\r\n\r\n", 431},
  };
  for (const auto& [raw, status] : cases) {
    SCOPED_TRACE(raw.substr(head.size(), 40));
    expectStatus(raw, status);
  }
  EXPECT_EQ(seen.count(), 1u);
}

// A body that stops coming holds its connection no longer than the body's own time limit.
TEST_F(HTTPServer, BodyHasATimeLimit) {
  options.bodyTimeout = 300ms;
  startEcho();
  for (const char* raw :
       {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf",
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    SCOPED_TRACE(raw);
    Conn c(port());
    ASSERT_TRUE(c.send(raw));
    EXPECT_EQ(c.readAll(), "");
  }
  EXPECT_EQ(seen.count(), 0u);
}

TEST_F(HTTPServer, MalformedRequestGetsPlain400AndClose) {
  startEcho();
  const std::pair<const char*, int> cases[] = {
      {"garbage\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /%4 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      // HTTP/1.1 asks for exactly one Host: two could pass two checks with two hosts.
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      // Chunk lines ended by a bare line feed.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\n\n", 400},
      // A body whose end the framing does not tell; what follows it would be read as a request.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       501},
  };
  for (const auto& [raw, status] : cases) {
    SCOPED_TRACE(raw);
    Conn c(port());
    ASSERT_TRUE(c.send(raw));
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->header("Connection"), "close");
    EXPECT_EQ(res->body, status == 400 ? "400 Bad Request" : "501 Not Implemented");
    EXPECT_TRUE(c.readAll());
  }
  EXPECT_EQ(seen.count(), 0u);
  // The server is unharmed.
  auto res = testutil::request(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A request that ends halfway (the client stops sending) reaches no handler, gets no reply,
// and leaves the server serving.
TEST_F(HTTPServer, CutOffRequestsReachNoHandler) {
  startEcho();
  const char* cases[] = {
      "GET / HTTP/1.1\r\nHost: a",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    Conn c(port());
    ASSERT_TRUE(c.send(raw));
    c.shutdownSend();
    EXPECT_EQ(c.readAll(), "");
  }
  auto res = testutil::request(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(seen.count(), 1u);
}

TEST_F(HTTPServer, HeaderTimeRunsFromTheFirstByte) {
  options.headerTimeout = 300ms;
  options.idleTimeout = 60s;
  startEcho();

  // A trickled header gains no time from its bytes: the server closes while we still send
  // (a send fails once the server has closed and answered the next segment with a reset).
  Conn slow(port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: "));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    std::this_thread::sleep_for(30ms);
    closed = !slow.send("s");
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(slow.readAll(), "");

  // A connection that never speaks is closed by the same limit.
  Conn silent(port());
  EXPECT_EQ(silent.readAll(), "");

  // Between requests the idle limit applies, not the header one.
  Conn kept(port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.readResponse());
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(kept.readResponse());
  EXPECT_EQ(seen.count(), 2u);
}

TEST_F(HTTPServer, IdleKeepAliveConnectionIsClosed) {
  options.idleTimeout = 300ms;
  startEcho();
  Conn c(port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.readResponse());
  EXPECT_EQ(c.readAll(5000ms), "");
}

TEST_F(HTTPServer, ClientLeavingCancelsTheRunningRequest) {
  startEcho();
  const std::pair<const char*, void (*)(Conn&)> cases[] = {
      {"close", [](Conn& c) { c.close(); }},
      {"end of stream", [](Conn& c) { c.shutdownSend(); }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    Conn c(port());
    ASSERT_TRUE(c.send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(seen.waitStarted(i + 1));
    cases[i].second(c);
    ASSERT_TRUE(seen.waitFinished(i + 1));
    EXPECT_EQ(seen.end(i), Err::canceled);
  }
}

// However much a client pipelines behind a running request, its leaving is noticed.
TEST_F(HTTPServer, ClientLeavingIsNoticedBehindAFloodOfPipelinedBytes) {
  options.headerLimit = 2000;
  startEcho();
  Conn c(port());
  ASSERT_TRUE(c.send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(seen.waitStarted(1));
  std::string next;
  while (next.size() < (1 << 20)) next += "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c.send(next));
  c.shutdownSend();
  ASSERT_TRUE(seen.waitFinished(1));
  EXPECT_EQ(seen.end(0), Err::canceled);
}

TEST_F(HTTPServer, BlockingHandlersHoldUpNoOtherConnectionOfTheirThread) {
  options.ioThreads = 1;  // every connection on the same thread
  startEcho();
  std::vector<std::unique_ptr<Conn>> blocked;
  for (std::size_t i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<Conn>(port()));
    ASSERT_TRUE(blocked.back()->send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(seen.waitStarted(i + 1));
  }
  // Served twice on one connection: the second request follows a reply handed back from a
  // handler that blocked for a while.
  Conn c(port());
  for (const char* path : {"/pause", "/"}) {
    ASSERT_TRUE(c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->header("X-Path"), path);
  }
  for (auto& b : blocked) b->close();
  ASSERT_TRUE(seen.waitFinished(5));
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(seen.end(i), Err::canceled) << i;
}

TEST_F(HTTPServer, LargeReplyArrivesWholeAndAnAbandonedOneDoesNoHarm) {
  startEcho();
  for (int i = 0; i < 3; ++i) {
    Conn gone(port());
    ASSERT_TRUE(gone.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    gone.close();
  }
  auto res = testutil::request(port(), "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 16u << 20);
}

// Idle connections past the bound make room, the longest idle first, and never keep a request
// from being served.
TEST_F(HTTPServer, IdleConnectionsDoNotBlockOthers) {
  options.connectionLimit = 100;
  startEcho();
  // Served once before the others connect: a connection counts from when the server takes it
  // up, which on a loaded machine may come after connections made later.
  Conn oldest(port());
  ASSERT_TRUE(oldest.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(oldest.readResponse());
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> idle;
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port());
  for (int i = 0; i < 300; ++i) {
    boost::system::error_code ec;
    idle.emplace_back(ioc).connect(endpoint, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
  }
  Conn newest(port());
  auto res = testutil::request(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(oldest.readAll(), "");
  ASSERT_TRUE(newest.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  res = newest.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A connection chosen to make room while its next request is already read is served that
// request and stays, holding its place again. The I/O thread is held in a header step so that
// the new connection's accept and the old one's request are taken up together, the accept first.
TEST_F(HTTPServer, ConnectionChosenAsItsRequestArrivesIsServedAndStays) {
  options.ioThreads = 1;
  options.connectionLimit = 2;
  std::promise<void> entered, gate;
  std::shared_future<void> opened = gate.get_future().share();
  start(base::Handler(
      [&](HTTPReply&, const HTTPRequest& req) {
        if (req.path == "/gate") {
          entered.set_value();
          opened.wait();
        }
        return base::Step::serve;
      },
      [](HTTPReply& reply, HTTPRequest& req) { reply.set("X-Path", req.path); }, {}));
  auto get = [](const char* path) {
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
  };
  Conn old(port());
  ASSERT_TRUE(old.send(get("/first")));
  ASSERT_TRUE(old.readResponse());
  Conn held(port());
  ASSERT_TRUE(held.send(get("/gate")));
  entered.get_future().wait();
  Conn newer(port());
  ASSERT_TRUE(old.send(get("/second")));
  gate.set_value();

  auto res = old.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("X-Path"), "/second");
  ASSERT_TRUE(old.send(get("/third")));
  res = old.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("X-Path"), "/third");
  ASSERT_TRUE(newer.send(get("/")));
  for (Conn* c : {&held, &newer}) {
    res = c->readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

// At the bound the connection that has made the least progress for longest makes room, whatever
// it is doing: silent since it connected, trickling a header, trickling a body, not reading its
// reply. One whose request is being served is not closed; when all are, a new one is told so in
// JSON, not reset.
TEST_F(HTTPServer, FullTableClosesTheLeastProgressAndTellsTheRestBusy) {
  options.connectionLimit = 3;
  startEcho();
  Conn silent(port()), header(port()), body(port());
  ASSERT_TRUE(header.send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: "));
  // Its header read whole is its last progress, seen here by the go-ahead it brings.
  ASSERT_TRUE(body.send(
      "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  auto interim = body.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(body.send("half"));

  // Each new connection is served, and one old one after the other makes room.
  std::vector<std::unique_ptr<Conn>> newer;
  for (Conn* old : {&silent, &header, &body}) {
    newer.push_back(std::make_unique<Conn>(port()));
    ASSERT_TRUE(newer.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto res = newer.back()->readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(old->readAll(), "");
  }

  // The connections just closed by their client make room at once, whether or not the server
  // has seen them go yet. With two requests being served, the one reply not read is the only
  // connection that can make room, however long it went on into the socket buffers before it
  // stalled.
  newer.clear();
  Conn unread(port());
  ASSERT_TRUE(unread.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Its reply is being written once its first bytes come; none is read after them.
  auto first = unread.readSome();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  std::vector<std::unique_ptr<Conn>> blocked;
  auto block = [&] {
    blocked.push_back(std::make_unique<Conn>(port()));
    return blocked.back()->send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  };
  ASSERT_TRUE(block());
  ASSERT_TRUE(block());
  ASSERT_TRUE(seen.waitStarted(6));
  Conn last(port());
  ASSERT_TRUE(last.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = last.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto rest = unread.readAll();
  ASSERT_TRUE(rest);
  EXPECT_LT(first->size() + rest->size(), 16u << 20);  // cut short

  // Served ones fill the table; none of them makes room for a new one.
  ASSERT_TRUE(block());
  ASSERT_TRUE(seen.waitStarted(8));
  EXPECT_EQ(last.readAll(), "");
  Conn turned(port());
  ASSERT_TRUE(turned.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  res = turned.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->header("Connection"), "close");
  EXPECT_EQ(res->body, R"({"error":"busy","message":"The helper has too many connections open."})"
                       "\n");
  EXPECT_TRUE(turned.readAll());
  for (auto& b : blocked) EXPECT_FALSE(b->readAll(100ms));  // still served
}

// A reply the client takes nothing of closes its connection once the write limit passes; the
// server serves on.
TEST_F(HTTPServer, ReplyThatIsNotReadClosesItsConnection) {
  options.writeTimeout = 300ms;
  startEcho();
  Conn c(port());
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(seen.waitFinished(1));
  // Not read for longer than the limit: a server without one would still send it all.
  std::this_thread::sleep_for(1500ms);
  auto got = c.readAll();
  ASSERT_TRUE(got);
  EXPECT_LT(got->size(), 16u << 20);
  auto res = testutil::request(port(), "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 16u << 20);
}

// The server's own answers to what it cannot take on are JSON, like every other reply.
TEST_F(HTTPServer, FaultsOfTheServerAreAnsweredInJSON) {
  const char* json = "application/json; charset=utf-8";
  start([](HTTPReply&, HTTPRequest&) { throw std::runtime_error("fault"); });
  auto res = testutil::request(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->header("Content-Type"), json);
  EXPECT_EQ(res->body,
            R"({"error":"failed","message":"The helper failed while serving this request."})"
            "\n");
  stopServer();

  options.startThread = [](std::function<void()>) { return false; };
  start([](HTTPReply&, HTTPRequest&) {});
  res = testutil::request(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->header("Content-Type"), json);
  EXPECT_EQ(res->body,
            R"({"error":"busy","message":"The helper cannot take on more work right now."})"
            "\n");
}

// The requests in flight share a memory budget: a body whose declared length does not fit what
// is left is refused before a byte of it is read (no go-ahead is sent), one that grows past it
// while read is refused then, and a request holds its share until it ends.
TEST_F(HTTPServer, BodiesThatDoNotFitTheMemoryBudgetAreRefused) {
  options.memoryBudget = 1 << 20;
  start(base::Handler(
      [](HTTPReply& reply, const HTTPRequest&) {
        reply.set("X-Step", "header");
        return base::Step::serve;
      },
      [this](HTTPReply& reply, HTTPRequest& req) {
        if (req.path == "/block") {
          HTTPRequest told;  // not the request itself: a copy would hold its share
          seen.started(told);
          req.context->waitUntil(std::chrono::steady_clock::now() + 10s);
        }
        reply.body = std::to_string(req.body.size());
      },
      {},
      [](HTTPReply& reply, const HTTPRequest&) {
        reply.status = 200;
        reply.body = "too much";
      }));
  auto post = [](const std::string& path, std::size_t size) {
    return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) +
           "\r\n\r\n" + std::string(size, 'x');
  };
  std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) chunked += "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";

  struct Case {
    const char* name;
    std::string raw;
    std::string body;
  };
  const Case cases[] = {
      {"fits", post("/", 600000), "600000"},
      {"declared past the budget",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n",
       "too much"},
      {"grows past the budget", chunked, "too much"},
      {"fits again once the others are gone", post("/", 600000), "600000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    ASSERT_TRUE(conn.send(c.raw));
    auto res = conn.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);  // never the go-ahead
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("X-Step"), "header");
    if (c.body == "too much") {
      EXPECT_EQ(res->header("Connection"), "close");
      EXPECT_TRUE(conn.readAll());
    }
  }

  // Told before its body, a client that sends the body anyway still reads the answer: the
  // server drains it rather than reset the connection under the reply.
  {
    Conn late(port());
    ASSERT_TRUE(late.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4000000\r\n\r\n"));
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(200ms);  // longer in all than a one-second linger
      ASSERT_TRUE(late.send(std::string(500000, 'x')));
    }
    auto told = late.readResponse();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->body, "too much");
  }

  // A request being served holds its share.
  Conn held(port());
  ASSERT_TRUE(held.send(post("/block", 600000)));
  ASSERT_TRUE(seen.waitStarted(1));
  std::optional<testutil::Response> res = testutil::request(port(), post("/", 600000));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "too much");
  held.close();
  for (int i = 0; i < 500; ++i) {  // until it is gone
    res = testutil::request(port(), post("/", 600000));
    if (res && res->body == "600000") break;
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "600000");
}

// The header step answers without the body, which is never read (and no go-ahead is sent for
// it); otherwise the serving step gets the reply as the header step left it.
TEST_F(HTTPServer, HeaderStepAnswersBeforeTheBody) {
  std::atomic<int> served = 0;
  start(base::Handler(
      [](HTTPReply& reply, const HTTPRequest& req) {
        reply.set("X-Step", "header");
        if (req.path != "/refuse") return base::Step::serve;
        reply.status = 403;
        return base::Step::answered;
      },
      [&](HTTPReply& reply, HTTPRequest& req) {
        ++served;
        reply.body = req.body;
      },
      {}));
  Conn c(port());
  ASSERT_TRUE(
      c.send("POST /refuse HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
             "Content-Length: 30000000\r\n\r\n"));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->header("X-Step"), "header");
  EXPECT_EQ(res->header("Connection"), "close");
  EXPECT_TRUE(c.readAll());
  EXPECT_EQ(served, 0);

  res = testutil::request(port(), "POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("X-Step"), "header");
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(served, 1);
}

// Without a thread for the serving step the request is still answered, quick ones as always,
// and the connection goes on.
TEST_F(HTTPServer, RequestsAreAnsweredWhenNoThreadCanBeHad) {
  options.startThread = [](std::function<void()>) { return false; };
  start(base::Handler(
      [](HTTPReply& reply, const HTTPRequest& req) {
        if (req.path != "/") return base::Step::serve;
        reply.body = "quick";
        return base::Step::answered;
      },
      [](HTTPReply&, HTTPRequest&) { ADD_FAILURE() << "served without a thread"; },
      [](HTTPReply& reply, const HTTPRequest&) {
        reply.status = 200;
        reply.body = "busy";
      }));
  Conn c(port());
  for (auto [path, body] : {std::pair{"/", "quick"}, {"/work", "busy"}, {"/", "quick"}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, body);
  }
}

TEST_F(HTTPServer, TakenPortIsAddressInUseAndFreedOnDestruction) {
  startEcho();
  // A connection the server closes first leaves it a TIME_WAIT socket on the port.
  Conn c(port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.readResponse());
  EXPECT_TRUE(c.readAll());
  c.close();

  ServerOptions same = options;
  same.port = port();
  auto second = Server::Listen(same, [](HTTPReply&, HTTPRequest&) {});
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.status().code, base::Code::inUse);

  stopServer();
  auto again = Server::Listen(same, [](HTTPReply&, HTTPRequest&) {});
  EXPECT_TRUE(again.ok()) << again.message();
  EXPECT_TRUE(again.ok() && *again);
}

TEST_F(HTTPServer, DestroyingTheServerEndsRunningHandlers) {
  startEcho();
  Conn c(port());
  ASSERT_TRUE(c.send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(seen.waitStarted(1));
  stopServer();
  ASSERT_TRUE(seen.waitFinished(1));
  EXPECT_EQ(seen.end(0), Err::canceled);
}

}  // namespace

namespace {

// A handler that answers later: "/stream" opens a stream of three pieces, the last ending it,
// from a thread of its own after the serving step has returned; "/drop" lets go of its answer;
// "/quiet" opens a stream and leaves it quiet until its timer has fired twice.
base::Handler laterHandler() {
  base::Handler h([](HTTPReply&, HTTPRequest&) {});
  h.header = [](HTTPReply&, const HTTPRequest&) { return base::Step::start; };
  h.start = [](HTTPReply& reply, HTTPRequest& req, std::shared_ptr<base::Answer> answer) {
    reply.set("X-Head", "kept");
    if (req.path == "/drop") return;
    if (req.path == "/late-end") {
      // The last piece is empty and comes once the others are on the wire.
      answer->open(reply, 10s, nullptr);
      answer->write("one\n");
      std::thread([answer] {
        std::this_thread::sleep_for(50ms);
        answer->close("");
      }).detach();
      return;
    }
    if (req.path == "/quiet") {
      auto fired = std::make_shared<std::atomic<int>>(0);
      answer->open(reply, 20ms, [answer, fired] {
        if (++*fired == 2) answer->close("quiet twice\n");
      });
      return;
    }
    answer->open(reply, 10s, nullptr);
    std::thread([answer] {
      answer->write("one\n");
      answer->write("");
      answer->write("two\n");
      answer->close("three\n");
      answer->write("after the end\n");
    }).detach();
  };
  return h;
}

TEST_F(HTTPServer, StartedRequestsAnswerLaterWholeOrAsAStream) {
  start(laterHandler());
  Conn c(port());
  // HTTP/1.1: chunks, and the connection carries the next request.
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->header("X-Head"), "kept");
  EXPECT_EQ(r->body, "one\ntwo\nthree\n");
  ASSERT_TRUE(c.send("GET /drop HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  ASSERT_TRUE(c.send("GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quiet twice\n");

  // HTTP/1.0 has no chunks: the body runs to the close, even where the client asked to keep
  // the connection.
  for (const char* ask : {"", "Connection: keep-alive\r\n"}) {
    Conn old(port());
    ASSERT_TRUE(old.send(std::string("GET /stream HTTP/1.0\r\n") + ask + "\r\n"));
    auto all = old.readAll();
    ASSERT_TRUE(all) << ask;
    EXPECT_NE(all->find("Connection: close\r\n"), std::string::npos) << *all;
    EXPECT_EQ(all->find("Transfer-Encoding"), std::string::npos) << *all;
    EXPECT_EQ(all->substr(all->find("\r\n\r\n") + 4), "one\ntwo\nthree\n");
  }
  // A stream's end is its last piece, empty or not, whichever way its body ends: at its last
  // chunk, or at the close.
  ASSERT_TRUE(c.send("GET /late-end HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "one\n");
  for (const char* ask : {"GET /late-end HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                          "GET /late-end HTTP/1.0\r\n\r\n"}) {
    Conn late(port());
    ASSERT_TRUE(late.send(ask));
    auto all = late.readAll();
    ASSERT_TRUE(all) << ask;
    EXPECT_EQ(all->substr(all->find("\r\n\r\n") + 4), "one\n");
  }

  // A stream to HEAD is its head alone, and the connection goes on with the next request.
  Conn head(port());
  ASSERT_TRUE(
      head.send("HEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n"
                "HEAD /late-end HTTP/1.1\r\nHost: h\r\n\r\n"
                "GET /drop HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto all = head.readAll();
  ASSERT_TRUE(all);
  const std::string streamHead =
      "HTTP/1.1 200 OK\r\nX-Head: kept\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(all->substr(0, 2 * streamHead.size() + 12), streamHead + streamHead + "HTTP/1.1 500");
}

// A stream whose client stops reading is closed like any reply that makes no progress, and the
// request it streams ends with it.
TEST_F(HTTPServer, StreamThatIsNotReadClosesItsConnectionAndEndsTheRequest) {
  options.writeTimeout = 300ms;
  base::Handler h([](HTTPReply&, HTTPRequest&) {});
  h.header = [](HTTPReply&, const HTTPRequest&) { return base::Step::start; };
  std::promise<Err> ended;
  h.start = [&](HTTPReply& reply, HTTPRequest& req, std::shared_ptr<base::Answer> answer) {
    answer->open(reply, 10s, nullptr);
    std::thread([answer, ctx = req.context, &ended] {
      // Pieces as long as the connection takes them, a few MiB held at most.
      while (!ctx->waitUntil(std::chrono::steady_clock::now() + 1ms)) {
        if (answer->unsent() < (4u << 20)) answer->write(std::string(65536, 's'));
      }
      ended.set_value(ctx->err());
      answer->close("");
    }).detach();
  };
  start(std::move(h));
  Conn c(port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(end.get(), Err::canceled);
  auto got = c.readAll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("0\r\n\r\n"), std::string::npos);  // cut off, not ended
}

// A stop lets the streams on their way finish before run() returns.
TEST_F(HTTPServer, StopWaitsForTheReplyOnItsWay) {
  base::Handler h([](HTTPReply&, HTTPRequest&) {});
  h.header = [](HTTPReply&, const HTTPRequest&) { return base::Step::start; };
  std::promise<std::shared_ptr<base::Answer>> given;
  h.start = [&](HTTPReply& reply, HTTPRequest&, std::shared_ptr<base::Answer> answer) {
    answer->open(reply, 10s, nullptr);
    answer->write("first\n");
    given.set_value(answer);
  };
  start(std::move(h));
  Conn c(port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = given.get_future().get();
  // The stream is on its way once its first piece has come.
  std::string got;
  while (got.find("first\n") == std::string::npos) {
    auto more = c.readSome();
    ASSERT_TRUE(more && !more->empty());
    got += *more;
  }
  server->stop();
  answer->close("last\n");
  answer.reset();
  while (got.find("\r\n0\r\n\r\n") == std::string::npos) {
    auto more = c.readSome();
    ASSERT_TRUE(more && !more->empty()) << got;
    got += *more;
  }
  EXPECT_NE(got.find("last\n"), std::string::npos);
  runner.join();
  server.reset();
}

}  // namespace
