#include "helper/stream.h"

#include <new>

#include "base/json.h"
#include "base/text.h"
#include "helper/helper.h"

namespace helper {

namespace {

// The JSON form of one record, "type" first, then its one member.
std::string record(std::string_view type, std::string_view member = {},
                   std::string_view value = {}) {
  std::string line = "{\"type\":\"";
  line += type;
  line += '"';
  if (!member.empty()) {
    line += ",\"";
    line += member;
    line += "\":";
    line += value;
  }
  line += "}\n";
  return line;
}

}  // namespace

bool wantsStream(std::string_view accept) {
  // Media ranges split at ","; parameters after ";" and letter case do not matter.
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    range = base::trimSpace(range.substr(0, range.find(';')));
    if (base::equalFoldASCII(range, streamContentType)) return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

void stream::open(base::HTTPReply head) {
  std::lock_guard lock(mu_);
  opened_ = std::chrono::steady_clock::now();
  head.status = 200;
  head.set("Content-Type", std::string(streamContentType));
  head.set("Cache-Control", "no-store");
  // The page reads records as they come; a proxy or a sniffer must not hold them back.
  head.set("X-Content-Type-Options", "nosniff");
  std::weak_ptr<stream> weak = weak_from_this();
  answer_->open(std::move(head), aliveAfter, [weak] {
    if (auto s = weak.lock()) s->alive();
  });
}

void stream::queued(std::size_t ahead) {
  std::lock_guard lock(mu_);
  send(record("queued", "ahead", std::to_string(ahead)));
}

void stream::started() {
  std::lock_guard lock(mu_);
  send(record("started"));
}

void stream::event(const boost::json::object* event) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  const std::size_t mark = batch_.size();
  bool dropped = event == nullptr;
  if (!dropped) {
    try {
      batch_ += "{\"type\":\"event\",\"event\":";
      base::appendJSON(batch_, *event);
      batch_ += "}\n";
      dropped = answer_->unsent() + batch_.size() > streamBound;
    } catch (const std::bad_alloc&) {
      dropped = true;
    }
  }
  if (dropped) {
    batch_.resize(mark);
    ++dropped_;
  } else if (dropped_ > 0) {
    std::string record = batch_.substr(mark);
    batch_.resize(mark);
    putDropped();
    batch_ += record;
  }
}

void stream::flush() {
  std::lock_guard lock(mu_);
  if (!ended_ && !batch_.empty()) handOn(false);
}

void stream::alive() {
  std::lock_guard lock(mu_);
  // A page that reads nothing would only collect these.
  if (ended_ || answer_->unsent() + batch_.size() > streamBound) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  opened_);
  send(record("alive", "elapsed_ms", std::to_string(ms.count())));
}

void stream::reply(const boost::json::object& reply) {
  // Written outside the lock, as the plain reply is: it may be tens of MiB.
  std::string line = "{\"type\":\"reply\",\"reply\":";
  appendReplyJSON(line, reply, "}\n");
  std::lock_guard lock(mu_);
  if (ended_) return;
  try {
    putDropped();
    if (batch_.empty()) {
      batch_ = std::move(line);  // the largest record, not copied again
    } else {
      batch_ += line;
    }
  } catch (const std::bad_alloc&) {
    // No room to join the last record to the events gathered: they give way, it must go.
    batch_ = std::move(line);
  }
  handOn(true);
}

void stream::send(std::string_view line, bool last) {
  if (ended_) return;
  putDropped();
  batch_ += line;
  handOn(last);
}

void stream::putDropped() {
  if (dropped_ == 0) return;
  batch_ += record("dropped", "events", std::to_string(dropped_));
  dropped_ = 0;
}

void stream::handOn(bool last) {
  std::string piece = std::move(batch_);
  batch_ = std::string();
  if (last) {
    ended_ = true;
    answer_->close(std::move(piece));
    return;
  }
  // The next read's records fit in the room of this one's, taken at once.
  std::size_t room = piece.size();
  answer_->write(std::move(piece));
  try {
    batch_.reserve(room);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace helper
