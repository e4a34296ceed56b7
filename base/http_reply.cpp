/*
 * Turns a reply into the bytes of its head, and builds small plain-text and JSON replies in the
 * same form. The framing lines come from `how` and the status, never from the handler's headers.
 * The body is not copied into the head: the result only tells whether it follows. Pieces of a
 * chunked stream go through appendChunk instead.
 */
#include "base/http_reply.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string_view>

namespace base {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

framedHead frameReply(const HTTPReply& reply, framing how) {
  // The status line needs three digits, so 42 or 1000 goes out as 500.
  int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
  auto known = http::int_to_status(static_cast<unsigned>(status));
  char digits[24];
  // Each call overwrites `digits`, so a result must be used before the next call.
  auto number = [&](std::size_t n) {
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
  };
  bool body = !bodyless(status);
  std::string out;
  out += "HTTP/1.1 ";
  out += number(static_cast<std::size_t>(status));
  out += ' ';
  // A status without a known reason, such as 299, gives "299 status code 299".
  if (known == http::status::unknown) {
    out += "status code ";
    out += number(static_cast<std::size_t>(status));
  } else {
    auto reason = http::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  // A line break inside a name or value would start a header of its own.
  auto text = [&](std::string_view s) {
    std::size_t at = out.size();
    out.append(s);
    // Starts at the bytes just added, since the line ends already in `out` must stay.
    for (std::size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
  };
  auto line = [&](std::string_view name, std::string_view value) {
    text(name);
    out += ": ";
    text(value);
    out += "\r\n";
  };
  for (const auto& [name, value] : reply.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;  // framing is ours
    }
    line(name, value);
  }
  // With bodyEnd::close neither line is written, and the end of the connection marks the end of
  // the body.
  if (body && how.end == framing::bodyEnd::chunks) {
    line("Transfer-Encoding", "chunked");
  } else if (body && how.end == framing::bodyEnd::length) {
    line("Content-Length", number(reply.body.size()));
  }
  if (how.close) {
    line("Connection", "close");
  } else if (how.http10) {
    line("Connection", "keep-alive");
  }
  out += "\r\n";
  // A reply to HEAD keeps the Content-Length computed above, though its body is held back.
  return {std::move(out), body && !how.head};
}

void appendChunk(std::string& out, std::string_view bytes) {
  // A chunk of size zero would read as lastChunk and end the body early.
  if (bytes.empty()) return;
  char digits[24];
  // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
  auto end = std::to_chars(digits, digits + sizeof digits, bytes.size(), 16).ptr;
  out.append(digits, end);
  out += "\r\n";
  out.append(bytes);
  out += "\r\n";
}

HTTPReply plainText(int status) {
  HTTPReply reply;
  reply.status = status;
  reply.set("Content-Type", "text/plain; charset=utf-8");
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  reply.body = std::to_string(status) + " " + std::string(reason.data(), reason.size());
  return reply;
}

HTTPReply jsonError(int status, std::string_view word, std::string_view message) {
  HTTPReply reply;
  reply.status = status;
  reply.set("Content-Type", "application/json; charset=utf-8");
  reply.set("Cache-Control", "no-store");
  reply.body = R"({"error":")";
  reply.body.append(word);
  reply.body += R"(","message":")";
  reply.body.append(message);
  reply.body += "\"}\n";
  return reply;
}

}  // namespace base
