#include "helper/stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Stream, AcceptNamesTheStreamedForm) {
  struct Case {
    std::string accept;
    bool streamed;
  };
  const Case cases[] = {
      {"application/x-ndjson", true},
      {"text/html, Application/X-NDJSON;q=0.5", true},
      {" application/x-ndjson ; charset=utf-8,*/*", true},
      {"", false},
      {"*/*", false},
      {"application/json", false},
      {"application/x-ndjsonx", false},
      {"text/plain; note=\"application/x-ndjson\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::wantsStream(c.accept), c.streamed) << c.accept;
}

// A page that does not read: the records wait in the connection, and past the bound events
// are dropped and counted; the count comes before the next record, which is always written.
class heldAnswer : public base::Answer {
 public:
  void reply(base::HTTPReply) override {}
  void open(base::HTTPReply, std::chrono::nanoseconds, std::function<void()>) override {}
  void write(std::string piece) override { pieces.push_back(std::move(piece)); }
  void close(std::string piece) override {
    pieces.push_back(std::move(piece));
    closed = true;
  }
  std::size_t unsent() const override {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    return n - taken;
  }
  std::vector<std::string> pieces;
  std::size_t taken = 0;
  bool closed = false;
};

TEST(Stream, PastTheBoundEventsAreDroppedAndCounted) {
  auto answer = std::make_shared<heldAnswer>();
  auto s = std::make_shared<helper::stream>(answer);
  s->open(base::HTTPReply());
  boost::json::object event{{"type", "stream_event"}, {"pad", std::string(1000, 'x')}};
  std::size_t sent = 0;
  // Ten events a read of claude's output.
  for (int i = 0; i < 2000; ++i) {
    s->event(&event);
    if (i % 10 == 9) s->flush();
  }
  for (const auto& p : answer->pieces) {
    for (std::size_t at = 0; (at = p.find("\"event\":", at)) != std::string::npos; ++at) ++sent;
  }
  EXPECT_LT(sent, 2000u);
  EXPECT_LE(answer->unsent(), helper::streamBound);
  s->event(nullptr);  // a line over the bound
  s->queued(0);       // never dropped
  EXPECT_EQ(answer->pieces.back(),
            "{\"type\":\"dropped\",\"events\":" + std::to_string(2000 - sent + 1) +
                "}\n{\"type\":\"queued\",\"ahead\":0}\n");
  s->reply(boost::json::object{{"exit", 0}});
  EXPECT_TRUE(answer->closed);
  EXPECT_EQ(answer->pieces.back(), "{\"type\":\"reply\",\"reply\":{\"exit\":0}}\n");
  s->started();  // nothing after the end
  EXPECT_EQ(answer->pieces.back(), "{\"type\":\"reply\",\"reply\":{\"exit\":0}}\n");
}

}  // namespace
