#include "base/tcp_table.h"

#include <gtest/gtest.h>

namespace {

using base::Endpoint;
using base::SocketOwner;
using base::TCPRow;

constexpr std::uint32_t loopback = 0x7f000001;
const Endpoint helper{loopback, 9999};  // the helper's listening port
const Endpoint client{loopback, 50001};

// Process 100 is the helper, 200 a program of the same user, 300 one of another user.
SocketOwner userOf(std::uint32_t process) {
  return process == 300 ? SocketOwner::otherUser : SocketOwner::ownUser;
}

// The rows Windows gives for the helper listening and one client connected: the listener, the
// server's end and the client's end, each with its process; plus unrelated rows around them.
std::vector<TCPRow> table(std::uint32_t listener, std::uint32_t server, std::uint32_t clientEnd) {
  return {
      {{0, 135}, {0, 0}, true, 900},
      {{loopback, 9999}, {0, 0}, true, listener},
      {{loopback, 9999}, client, false, server},
      {{loopback, 50002}, {loopback, 8080}, false, 300},
      {client, {loopback, 9999}, false, clientEnd},
  };
}

TEST(TCPTable, PeerIsTheRowOfTheClientsEnd) {
  struct Case {
    const char* name;
    std::vector<TCPRow> rows;
    SocketOwner peer, listener;
  };
  std::vector<TCPRow> missing = table(100, 100, 200);
  missing.pop_back();
  const Case cases[] = {
      {"own user's client", table(100, 100, 200), SocketOwner::ownUser, SocketOwner::ownUser},
      // The server's end of the same connection is the helper's: only the client's row counts.
      {"another user's client", table(100, 100, 300), SocketOwner::otherUser, SocketOwner::ownUser},
      // Wine 8: no owners anywhere, the helper's own listener included.
      {"no owners named", table(0, 0, 0), SocketOwner::unknown, SocketOwner::unknown},
      {"client's row gone", missing, SocketOwner::unknown, SocketOwner::ownUser},
      {"client's row without owner", table(100, 100, 0), SocketOwner::unknown,
       SocketOwner::ownUser},
      {"empty table (the call failed)", {}, SocketOwner::unknown, SocketOwner::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::peerOwnerIn(c.rows, helper, client, userOf), c.peer);
    EXPECT_EQ(base::listenerOwnerIn(c.rows, helper, userOf), c.listener);
  }
}

TEST(TCPTable, ListenerOnEveryAddressHoldsTheLoopbackPort) {
  const std::vector<TCPRow> rows = {{{loopback, 9998}, {0, 0}, true, 100},
                                    {{0, 9999}, {0, 0}, true, 300}};
  EXPECT_EQ(base::listenerOwnerIn(rows, helper, userOf), SocketOwner::otherUser);
  EXPECT_EQ(base::listenerOwnerIn(rows, {loopback, 9997}, userOf), SocketOwner::unknown);
}

}  // namespace
