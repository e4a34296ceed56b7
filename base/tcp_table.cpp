/*
 * Both lookups go through the table in order and let the first matching row decide, asking
 * `userOf` at most once, and not at all when no row matches or its process is 0.
 */
#include "base/tcp_table.h"

namespace base {

namespace {

bool same(Endpoint a, Endpoint b) { return a.address == b.address && a.port == b.port; }

SocketOwner ownerOf(const TCPRow* row, const ProcessUser& userOf) {
  if (row == nullptr || row->process == 0) return SocketOwner::unknown;
  return userOf(row->process);
}

}  // namespace

SocketOwner peerOwnerIn(const std::vector<TCPRow>& table, Endpoint local, Endpoint remote,
                        const ProcessUser& userOf) {
  for (const TCPRow& row : table) {
    if (!row.listening && same(row.local, remote) && same(row.remote, local)) {
      return ownerOf(&row, userOf);
    }
  }
  return SocketOwner::unknown;
}

SocketOwner listenerOwnerIn(const std::vector<TCPRow>& table, Endpoint at,
                            const ProcessUser& userOf) {
  for (const TCPRow& row : table) {
    // A row for address 0 that comes first wins over a later row with the exact address.
    if (row.listening && row.local.port == at.port &&
        (row.local.address == at.address || row.local.address == 0)) {
      return ownerOf(&row, userOf);
    }
  }
  return SocketOwner::unknown;
}

}  // namespace base
