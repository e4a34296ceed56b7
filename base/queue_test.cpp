#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Queue;
using Got = base::Queue::Got;

// One request in line: what it was told, and a gate for how it left.
struct Waiter {
  std::vector<std::size_t> places;
  std::promise<Got> left;
  std::future<Got> leaving = left.get_future();
  std::atomic<int> calls = 0;

  bool enter(Queue& q, const base::ContextPtr& ctx, std::chrono::nanoseconds timeout = 90s) {
    return q.enter(
        ctx, timeout, [this](std::size_t n) { places.push_back(n); },
        [this](Got g) {
          ++calls;
          left.set_value(g);
        });
  }
  bool hasLeft() { return leaving.wait_for(0s) == std::future_status::ready; }
};

TEST(Queue, FirstComeFirstServedAndEachToldItsPlace) {
  Queue q(1);
  auto ctx = Context::Background();
  ASSERT_TRUE(q.enter(ctx, 90s, {}, {}));
  Waiter w[3];
  for (auto& x : w) EXPECT_FALSE(x.enter(q, ctx));

  q.release();
  ASSERT_TRUE(w[0].hasLeft());
  EXPECT_EQ(w[0].leaving.get(), Got::slot);
  // Only the first is woken; the others are told they moved up.
  EXPECT_FALSE(w[1].hasLeft());
  EXPECT_FALSE(w[2].hasLeft());

  q.release();
  EXPECT_EQ(w[1].leaving.get(), Got::slot);
  q.release();
  EXPECT_EQ(w[2].leaving.get(), Got::slot);
  EXPECT_EQ(w[0].places, (std::vector<std::size_t>{0}));
  EXPECT_EQ(w[1].places, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(w[2].places, (std::vector<std::size_t>{2, 1, 0}));

  // The last slot back with nobody in line: free for the next at once.
  q.release();
  EXPECT_TRUE(q.enter(ctx, 0s, {}, {}));
  for (auto& x : w) EXPECT_EQ(x.calls, 1);
}

TEST(Queue, LeavingByContextOrTimeMovesTheOthersUp) {
  Queue q(1);
  ASSERT_TRUE(q.enter(Context::Background(), 90s, {}, {}));
  auto page = Context::WithCancel(Context::Background());
  Waiter gone, late, last;
  EXPECT_FALSE(gone.enter(q, page));
  EXPECT_FALSE(late.enter(q, Context::Background(), 20ms));
  EXPECT_FALSE(last.enter(q, Context::Background()));

  page->cancel();
  EXPECT_EQ(gone.leaving.get(), Got::contextDone);
  EXPECT_EQ(late.leaving.get(), Got::timeout);
  EXPECT_EQ(last.places, (std::vector<std::size_t>{2, 1, 0}));

  // The slot goes to the one still there, not to those that left.
  q.release();
  EXPECT_EQ(last.leaving.get(), Got::slot);
  EXPECT_EQ(gone.calls + late.calls + last.calls, 3);
}

TEST(Queue, EndedContextTakesAFreeSlotButDoesNotWait) {
  Queue q(1);
  auto ended = Context::WithCancel(Context::Background());
  ended->cancel();
  EXPECT_TRUE(q.enter(ended, 90s, {}, {}));
  Waiter w;
  EXPECT_FALSE(w.enter(q, ended));
  EXPECT_EQ(w.leaving.get(), Got::contextDone);
}

// Many threads at once: never more slots held than there are, and each request leaves once.
TEST(Queue, ConcurrentRequestsNeverExceedTheSlots) {
  constexpr int capacity = 3, threads = 16, rounds = 200;
  Queue q(capacity);
  std::atomic<int> held = 0, most = 0, leftOnce = 0;
  auto hold = [&] {
    int now = ++held;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::yield();
    --held;
    q.release();
  };
  // Every slot is taken before the threads start and given back once one of them waits, so
  // that requests wait in line however the threads happen to be scheduled.
  for (int i = 0; i < capacity; ++i) ASSERT_TRUE(q.enter(Context::Background(), 0s, {}, {}));
  std::promise<void> firstWaits;
  std::atomic<bool> waited = false;
  auto ahead = [&](std::size_t) {
    if (!waited.exchange(true)) firstWaits.set_value();
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        auto ctx = Context::WithCancel(Context::Background());
        std::promise<void> done;
        bool now = q.enter(ctx, 90s, ahead, [&](Got g) {
          ++leftOnce;
          if (g == Got::slot) hold();
          done.set_value();
        });
        if (now) {
          hold();
          continue;
        }
        if ((i + t) % 5 == 0) ctx->cancel();
        done.get_future().wait();
      }
    });
  }
  EXPECT_EQ(firstWaits.get_future().wait_for(60s), std::future_status::ready);
  for (int i = 0; i < capacity; ++i) q.release();
  for (auto& t : ts) t.join();
  EXPECT_LE(most, capacity);
  // All slots are free again.
  for (int i = 0; i < capacity; ++i) EXPECT_TRUE(q.enter(Context::Background(), 0s, {}, {}));
  EXPECT_GT(leftOnce, 0);
}

}  // namespace
