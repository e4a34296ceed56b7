// Reading a streamed completion as a page does: the head, then the body's chunks decoded into
// one JSON record a line. Test-only; one reader per connection, used from one thread.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "testutil.h"

namespace testutil {

class StreamReader {
 public:
  StreamReader(std::uint16_t port, const std::string& request) : conn_(port) {
    sent_ = conn_.send(request);
  }

  bool sent() const { return sent_; }
  // The status line and headers; empty when they did not come.
  const std::string& head(std::chrono::milliseconds wait = Conn::defaultWait) {
    while (!headDone_ && more(wait)) {
    }
    return head_;
  }
  // The next record's line (without its line feed); none at the end of the body, on a
  // timeout or on a broken stream.
  std::optional<std::string> nextLine(std::chrono::milliseconds wait = Conn::defaultWait) {
    for (;;) {
      std::size_t lf = body_.find('\n', at_);
      if (lf != std::string::npos) {
        std::string line = body_.substr(at_, lf - at_);
        at_ = lf + 1;
        return line;
      }
      // What was read goes only now, so that a stream of many lines is not moved for each.
      body_.erase(0, at_);
      at_ = 0;
      if (ended_ || !more(wait)) return std::nullopt;
    }
  }
  std::optional<boost::json::object> next(std::chrono::milliseconds wait = Conn::defaultWait) {
    std::optional<std::string> line = nextLine(wait);
    if (!line) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*line, ec);
    if (ec || !v.is_object()) return boost::json::object{{"unparsed", *line}};
    return v.get_object();
  }
  // The next record that is not "alive".
  std::optional<boost::json::object> nextNotAlive(
      std::chrono::milliseconds wait = Conn::defaultWait) {
    for (;;) {
      auto r = next(wait);
      if (!r || !r->contains("type") || r->at("type") != "alive") return r;
    }
  }
  // The body ended with its last chunk.
  bool ended() const { return ended_ && body_.size() == at_; }
  Conn& conn() { return conn_; }

 private:
  // Reads and decodes what comes next; false on timeout, close or a framing fault.
  bool more(std::chrono::milliseconds wait) {
    if (!decode()) return false;
    if (ended_) return true;
    std::optional<std::string> got = conn_.readSome(wait);
    if (!got || got->empty()) return false;
    raw_ += *got;
    return decode();
  }
  bool decode() {
    if (!headDone_) {
      std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      headDone_ = true;
    }
    std::size_t from = 0;
    // Consumed chunks go at the end, in one move.
    struct eraser {
      std::string& s;
      std::size_t& n;
      ~eraser() { s.erase(0, n); }
    } done{raw_, from};
    while (!ended_) {
      std::size_t crlf = raw_.find("\r\n", from);
      if (crlf == std::string::npos) return true;
      std::size_t size = std::strtoul(raw_.c_str() + from, nullptr, 16);
      if (size == 0) {
        if (raw_.size() < crlf + 4) return true;
        if (raw_.compare(crlf, 4, "\r\n\r\n") != 0) return false;
        ended_ = true;
        from = crlf + 4;
        return true;
      }
      if (raw_.size() < crlf + 2 + size + 2) return true;
      body_.append(raw_, crlf + 2, size);
      if (raw_.compare(crlf + 2 + size, 2, "\r\n") != 0) return false;
      from = crlf + 2 + size + 2;
    }
    return true;
  }

  Conn conn_;
  bool sent_ = false;
  std::string raw_, head_, body_;
  std::size_t at_ = 0;  // of body_, the next line's start
  bool headDone_ = false, ended_ = false;
};

}  // namespace testutil
