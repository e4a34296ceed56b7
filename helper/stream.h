// A streamed completion's records on their way to the page, one JSON object a line: "queued"
// with the waiters ahead, "started", an "event" for each line of claude's output that is a JSON
// object, "alive" after each quiet stretch, "dropped" with the events left out, and one last
// "reply". It holds at most streamBound bytes of records not yet sent: past that, events are
// dropped and counted, never the other records. Events are gathered until the end of each read
// of claude's output and go on to the connection together. Shared by the completion and the
// listener; any thread, one record at a time.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http_server.h"

namespace helper {

// The most bytes of records that a stream holds for a page that reads slowly.
inline constexpr std::size_t streamBound = std::size_t{1} << 20;
// An "alive" record after this long without any other.
inline constexpr auto aliveAfter = std::chrono::seconds(10);
inline constexpr std::string_view streamContentType = "application/x-ndjson";

// Whether the request's Accept header names the streamed form, alone or among other types.
bool wantsStream(std::string_view accept);

class stream : public std::enable_shared_from_this<stream> {
 public:
  explicit stream(std::shared_ptr<base::Answer> answer) : answer_(std::move(answer)) {}

  // Sends the head: 200 and the stream's type, with the headers `head` holds (CORS).
  void open(base::HTTPReply head);
  void queued(std::size_t ahead);
  void started();
  // A line of claude's output that is a JSON object; nullptr for one that could not be read
  // (past the bound, or no memory for it), counted as dropped.
  void event(const boost::json::object* event);
  // The end of a read of claude's output: the events since the last one go on.
  void flush();
  // The last record; nothing is sent after it.
  void reply(const boost::json::object& reply);

 private:
  void alive();
  // Under mu_: sends `line` after the events gathered, with the dropped count before it, if any.
  void send(std::string_view line, bool last = false);
  // Under mu_: the dropped count, once, before the next record.
  void putDropped();
  // Under mu_: hands on what was gathered.
  void handOn(bool last);

  std::shared_ptr<base::Answer> answer_;
  std::mutex mu_;
  std::string batch_;  // records not yet handed to the connection
  std::chrono::steady_clock::time_point opened_;
  std::size_t dropped_ = 0;
  bool ended_ = false;
};

}  // namespace helper
