#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context_testing.h"

using namespace std::chrono_literals;
using base::Context;
using base::Err;

TEST(Context, CancelEndsItAndItsChildrenWithTheFirstCause) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild->done());
  root->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_EQ(grandchild->err(), Err::canceled);
  grandchild->end(Err::deadlineExceeded);
  EXPECT_EQ(grandchild->err(), Err::canceled);
  EXPECT_FALSE(Context::Background()->done());
}

TEST(Context, DeadlinePassesAndWakesWaiters) {
  auto root = Context::Background();
  auto ctx = Context::WithTimeout(root, 20ms);
  ctx->wait();
  EXPECT_EQ(ctx->err(), Err::deadlineExceeded);
  EXPECT_FALSE(root->done());
  EXPECT_STREQ(base::errText(ctx->err()), "context deadline exceeded");
  EXPECT_EQ(Context::WithTimeout(root, -1s)->err(), Err::deadlineExceeded);
  // A child never outlives its parent's deadline.
  auto inner = Context::WithTimeout(ctx, 1h);
  EXPECT_EQ(inner->err(), Err::deadlineExceeded);
}

// The timer thread goes on sleeping until the time of a deadline that was released: a sooner
// deadline must wake it, and a later one must still be waited for once it wakes.
TEST(Context, DeadlinesPassOnTimeAfterReleasedOnes) {
  auto root = Context::Background();
  Context::WithTimeout(root, 1h);
  auto sooner = Context::WithTimeout(root, 20ms);
  EXPECT_TRUE(sooner->waitUntil(Context::Clock::now() + 5s));
  EXPECT_EQ(sooner->err(), Err::deadlineExceeded);
  Context::WithTimeout(root, 30ms);
  auto later = Context::WithTimeout(root, 60ms);
  EXPECT_TRUE(later->waitUntil(Context::Clock::now() + 5s));
  EXPECT_EQ(later->err(), Err::deadlineExceeded);
}

TEST(Context, CallbacksRunOnceAndStopOnDoneWaitsForARunningOne) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  auto id = ctx->onDone([&] { ++calls; });
  std::uint64_t never = ctx->onDone([&] { calls += 100; });
  ctx->stopOnDone(never);
  ctx->cancel();
  ctx->cancel();
  ctx->stopOnDone(id);
  EXPECT_EQ(calls, 1);
  ctx->onDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 2);

  auto slow = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false, finished = false;
  auto sid = slow->onDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { slow->cancel(); });
  while (!started) std::this_thread::yield();
  slow->stopOnDone(sid);
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, ReleasedChildrenLeaveNothingOnTheParent) {
  auto root = Context::Background();
  using base::ContextTesting;
  const std::size_t deadlines = ContextTesting::pendingDeadlines();
  {
    auto kept = Context::WithTimeout(root, 1h);
    EXPECT_EQ(ContextTesting::waitingCallbacks(*root), 1u);
    EXPECT_EQ(ContextTesting::pendingDeadlines(), deadlines + 1);
  }
  for (int i = 0; i < 1000; ++i) Context::WithTimeout(root, 1h);
  for (int i = 0; i < 1000; ++i) Context::WithCancel(root);
  EXPECT_EQ(ContextTesting::waitingCallbacks(*root), 0u);
  EXPECT_EQ(ContextTesting::pendingDeadlines(), deadlines);
  std::atomic<int> calls = 0;
  root->onDone([&] { ++calls; });
  root->cancel();
  EXPECT_EQ(calls, 1);
}

// Found by ThreadSanitizer under load: a page that went away while its request was making a
// context with a deadline raced with setting that deadline's timer.
TEST(Context, ParentEndingWhileAChildWithADeadlineIsMade) {
  for (int i = 0; i < 200; ++i) {
    auto parent = Context::WithCancel(Context::Background());
    std::thread away([&] { parent->cancel(); });
    auto child = Context::WithTimeout(parent, 1h);
    away.join();
    EXPECT_EQ(child->err(), Err::canceled);
  }
}
