// What the owner check costs each accepted connection: base::peerOwner on an open loopback
// connection, timed over many calls, beside the floor of a new connection itself (connect,
// accept and close of a loopback pair, the work every connection costs the system anyway).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/os.h"
#include "bench.h"

namespace {

base::Endpoint endpointOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  }
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  auto connectPair = [&](int& client, int& server) {
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    server = ::accept(listener, nullptr, nullptr);
    return server >= 0;
  };

  // The floor: a new loopback connection, made and closed.
  auto start = bench::Clock::now();
  for (int i = 0; i < calls; ++i) {
    int c = -1, s = -1;
    if (!connectPair(c, s)) return 1;
    ::close(s);
    ::close(c);
  }
  double floor = bench::millis(bench::Clock::now() - start) * 1000 / calls;

  int c = -1, s = -1;
  if (!connectPair(c, s)) return 1;
  base::Endpoint local = endpointOf(s, false), remote = endpointOf(s, true);
  if (base::peerOwner(local, remote) != base::SocketOwner::ownUser) {
    std::fprintf(stderr, "the check does not find this process's own client\n");
    return 1;
  }
  start = bench::Clock::now();
  for (int i = 0; i < calls; ++i) (void)base::peerOwner(local, remote);
  double check = bench::millis(bench::Clock::now() - start) * 1000 / calls;
  std::printf(
      "| owner check per accepted connection (sock_diag lookup of the client socket, %d calls) | "
      "%.1f µs | %.1f µs (a new loopback connection, made and closed) | %.2f × | at most 1 × | "
      "%s |\n",
      calls, check, floor, check / floor, check <= floor ? "yes" : "no");
  return 0;
}
