#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/os.h"

namespace base {

namespace {

// Asks sock_diag for the one TCP socket whose own end is `src` and whose far end is `dst` (a
// listener: dst 0.0.0.0:0); the kernel looks that entry up by its addresses, so the cost does
// not grow with the number of sockets on the computer.
SocketOwner ownerOfEntry(Endpoint src, Endpoint dst) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return SocketOwner::unknown;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg;
  std::memset(&msg, 0, sizeof msg);
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(src.port);
  msg.req.id.idiag_dport = htons(dst.port);
  msg.req.id.idiag_src[0] = htonl(src.address);
  msg.req.id.idiag_dst[0] = htonl(dst.address);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  SocketOwner owner = SocketOwner::unknown;
  alignas(nlmsghdr) char reply[1024];
  ssize_t n = -1;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    do {
      n = ::recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return owner;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return owner;  // NLMSG_ERROR: no such entry
  }
  const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // An entry no program holds any more (closed, waiting out its time) is reported with uid 0,
  // root's: it tells nothing, and a closed client has no business being served.
  if (entry->idiag_inode == 0) return owner;
  return entry->idiag_uid == ::geteuid() ? SocketOwner::ownUser : SocketOwner::otherUser;
}

}  // namespace

SocketOwner peerOwner(Endpoint local, Endpoint remote) { return ownerOfEntry(remote, local); }

SocketOwner listenerOwner(Endpoint at) { return ownerOfEntry(at, Endpoint{}); }

// glibc raises its mapping threshold to the size of each large block freed (up to 32 MiB),
// so that after one 30 MiB request the buffers of the next come from the thread's heap, and
// stay there once freed: each thread's heap then keeps tens of MiB. A fixed threshold also
// fixes the trim threshold, so freed heap tops go back too.
void returnLargeBlocks() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

// glibc makes a new arena for each thread that finds the others busy, up to eight per core,
// and never gives one back. Two are plenty for threads that mostly wait.
void limitThreadHeaps() { mallopt(M_ARENA_MAX, 2); }

void reserveLarge(std::string& s, std::size_t size) {
  s.reserve(size);
  if (size < 256 * 1024) return;
  // Advice only: where large pages are off, or the system predates the advice, pages are
  // mapped one fault at a time as before. Only the room not yet written to is advised.
  constexpr std::uintptr_t small = 4096, large = std::uintptr_t{2} << 20;
  auto from = reinterpret_cast<std::uintptr_t>(s.data()) + s.size();
  auto to = reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity();
  auto largeFrom = (from + large - 1) & ~(large - 1), largeTo = to & ~(large - 1);
  if (largeFrom < largeTo) {
    ::madvise(reinterpret_cast<void*>(largeFrom), largeTo - largeFrom, MADV_HUGEPAGE);
  }
  // Mapped in one call rather than in a fault per page.
  auto smallFrom = (from + small - 1) & ~(small - 1), smallTo = to & ~(small - 1);
  if (smallFrom < smallTo) {
    ::madvise(reinterpret_cast<void*>(smallFrom), smallTo - smallFrom, MADV_POPULATE_WRITE);
  }
}

}  // namespace base
