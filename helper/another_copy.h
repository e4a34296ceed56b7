// Whether the program that holds a port is another copy of this helper: asked at start-up,
// when binding fails because the port is taken, so that only a real second copy ends quietly.
// Blocks for at most its time limit; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace helper {

// Asks GET / on 127.0.0.1:port and is true only for the helper's own root reply (its "name").
// Anything else (no answer within `limit`, another server, another reply) is false.
bool anotherCopyListens(std::uint16_t port,
                        std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace helper
