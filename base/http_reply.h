// Framing a reply: the status line and the handler's headers with our own framing, sent in one
// write with the body beside them. Pure; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"

namespace base {

struct framing {
  // Where the body ends: after its Content-Length; or, for a stream (pieces of unknown length),
  // at its last chunk, or at the close (HTTP/1.0 has no chunks, and a connection that ends
  // after the stream needs none).
  enum class bodyEnd { length, chunks, close };
  bool close = false;   // the connection ends after this reply
  bool http10 = false;  // to HTTP/1.0: a connection kept open says so, and a stream has no chunks
  bool head = false;    // a reply to HEAD: its body's length, but not the body
  bodyEnd end = bodyEnd::length;
};

// One piece of a chunked body (empty bytes: nothing), and the body's end.
void appendChunk(std::string& out, std::string_view bytes);
inline constexpr std::string_view lastChunk = "0\r\n\r\n";

// The status line and headers, and whether the reply's body follows them. Written here rather
// than through Beast's message, which throws on fields longer than 64 KiB.
struct framedHead {
  std::string head;
  bool body = false;
};
framedHead frameReply(const HTTPReply& reply, framing how);

// The server's own refusals of HTTP it cannot read: "400 Bad Request" and the like, as plain
// text.
HTTPReply plainText(int status);

// The server's own answers to requests it can read but cannot take on (no memory, no room, a
// fault inside the handler): the JSON error shape every other reply of the helper has,
// {"error":word,"message":message}. `message` is written as given: plain ASCII without quotes or
// backslashes.
HTTPReply jsonError(int status, std::string_view word, std::string_view message);

}  // namespace base
