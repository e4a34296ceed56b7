// The owner of a socket told from the system's table of IPv4 TCP sockets, as Windows gives it
// (GetExtendedTcpTable, a process per row): rows are values, so that recorded tables test
// these decisions on any platform. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/os.h"

namespace base {

struct TCPRow {
  Endpoint local, remote;
  bool listening = false;
  std::uint32_t process = 0;  // 0 where the system names no owner (Wine 8 names none)
};

// Whose a process is; called only for processes the table names.
using ProcessUser = std::function<SocketOwner(std::uint32_t process)>;

// The owner of the socket at the far end of the connection local -> remote: the row whose own
// end is `remote` and whose far end is `local`. Unknown when there is no such row or it names
// no process.
SocketOwner peerOwnerIn(const std::vector<TCPRow>& table, Endpoint local, Endpoint remote,
                        const ProcessUser& userOf);
// The owner of the listener at `at`, or at every address on its port; unknown likewise.
SocketOwner listenerOwnerIn(const std::vector<TCPRow>& table, Endpoint at,
                            const ProcessUser& userOf);

}  // namespace base
