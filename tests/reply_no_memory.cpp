// A completion's last word when there is no memory to write it: the plain reply and a stream's
// last record both become the same failure, and the stream still ends. A program of its own,
// as it replaces the allocator: blocks past `largest` are refused, as a full address space
// would refuse them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "helper/helper.h"
#include "helper/stream.h"

namespace {

std::atomic<std::size_t> largest{std::numeric_limits<std::size_t>::max()};

}  // namespace

void* operator new(std::size_t n) {
  if (n > largest.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n > 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: GCC would take the free() beside a new of the caller for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

// What a page would read of the stream.
struct readPage : base::Answer {
  std::string body;
  bool closed = false;
  void reply(base::HTTPReply) override {}
  void open(base::HTTPReply, std::chrono::nanoseconds, std::function<void()>) override {}
  void write(std::string piece) override { body += piece; }
  void close(std::string piece) override {
    body += piece;
    closed = true;
  }
  std::size_t unsent() const override { return 0; }
};

TEST(ReplyWithoutMemory, PlainAndStreamedEndWithTheSameFailure) {
  const std::string failure =
      R"({"error":"failed","message":"Could not write the reply: not enough memory for it"})";
  const std::string event = R"({"type":"event","event":{"type":"assistant"}})"
                            "\n";
  struct {
    std::size_t result;  // bytes of the result's text
    std::string written;
  } cases[] = {
      {100, R"({"result":")" + std::string(100, 'x') + R"("})"},
      {std::size_t{4} << 20, failure},  // past the largest block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    helper::Map value{{"result", std::string(c.result, 'x')}};
    auto page = std::make_shared<readPage>();
    auto records = std::make_shared<helper::stream>(page);
    boost::json::object assistant{{"type", "assistant"}};
    base::HTTPReply plain;

    largest = std::size_t{1} << 20;
    helper::writeJSON(plain, 200, value);
    records->event(&assistant);
    records->flush();
    records->event(&assistant);  // gathered, not yet handed on
    records->reply(value);
    largest = std::numeric_limits<std::size_t>::max();

    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, c.written + "\n");
    EXPECT_TRUE(page->closed);
    EXPECT_EQ(page->body, event + event + R"({"type":"reply","reply":)" + c.written + "}\n");
  }
}

}  // namespace
