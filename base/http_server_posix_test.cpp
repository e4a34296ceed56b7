#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"

using namespace std::chrono_literals;

namespace {

TEST(HTTPServerPosix, AcceptKeepsGoingAfterRunningOutOfDescriptors) {
#ifdef HELPER_SANITIZED
  // The sanitizers' runtime needs descriptors of its own (a pipe to probe memory before
  // checking a vptr, the symbolizer): with the table full it reports findings that are not.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  auto listening = base::Server::Listen(
      {}, [](base::HTTPReply& reply, base::HTTPRequest&) { reply.body = "served"; });
  ASSERT_TRUE(listening.ok()) << listening.message();
  std::unique_ptr<base::Server> server = std::move(*listening);
  std::thread runner([&s = server] { s->run(); });

  // Fill the descriptor table (under a lowered limit, so it is quick), then free exactly one
  // for the client: the server's accept of that connection fails with EMFILE.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) hogs.push_back(fd);
  ASSERT_FALSE(hogs.empty());
  ::close(hogs.back());
  hogs.pop_back();

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The table is full, so the server cannot take the connection: no reply comes while it is.
  int probe = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(probe, -1);
  EXPECT_EQ(errno, EMFILE);
  timeval brief{0, 300000};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  char early[64];
  EXPECT_EQ(::recv(client, early, sizeof early, 0), -1) << "answered with no descriptor free";
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  timeval wait{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ::close(client);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("served")) << got;

  server->stop();
  runner.join();
}

}  // namespace
