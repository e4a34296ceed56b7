// Whether the program that holds a port is another copy of this helper, run by this user:
// asked at start-up, when binding fails because the port is taken, so that only a real second
// copy ends quietly. Blocks for at most its time limit; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace helper {

enum class PortHolder {
  ownCopy,       // this user's own helper: its root reply, from a listener of this user
  otherUser,     // a program of another user of the computer
  otherProgram,  // anything else: another server, no answer within the limit, an owner unknown
};

// Looks up the owner of the listener on 127.0.0.1:port, then asks it GET /. Where the system
// names no owner even for a listener of our own (Wine 8), the root reply alone decides.
PortHolder whoHoldsPort(std::uint16_t port,
                        std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace helper
