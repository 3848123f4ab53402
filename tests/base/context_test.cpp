#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"

namespace klq::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndHooks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> ran{0};
  Hook h = child.OnDone([&] { ran++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(ran.load(), 1);
  cancel();
  EXPECT_EQ(ran.load(), 1) << "a hook runs once";
  // A hook added after the end runs at once.
  Hook late = child.OnDone([&] { ran++; });
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, ChildCancelLeavesParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlineEndsWaits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadline));
  auto [past, c2] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, RemovedHookNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    Hook h = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done()) << "Wait returns only once the context has ended";
  t.join();
}

// A deadline that is no longer needed holds nothing until it would have passed: cancelling the
// context, its parent ending, or dropping it takes the timer away at once.
TEST(Context, TimersGoWhenTheirContextsEnd) {
  const size_t before = PendingTimers();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    EXPECT_EQ(PendingTimers(), before + 1);
    cancel();
    EXPECT_EQ(PendingTimers(), before);
  }
  for (int i = 0; i < 1000; i++) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    cancel();
  }
  EXPECT_EQ(PendingTimers(), before) << "cancelled";
  for (int i = 0; i < 1000; i++) (void)WithTimeout(Context::Background(), 120s);  // dropped at once
  EXPECT_EQ(PendingTimers(), before) << "dropped";
  {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::vector<Context> kids;
    for (int i = 0; i < 100; i++) kids.push_back(WithTimeout(parent, 120s).first);
    EXPECT_EQ(PendingTimers(), before + 100);
    cancel();
    EXPECT_EQ(PendingTimers(), before) << "the parent ended";
    for (auto& k : kids) EXPECT_TRUE(Is(k.Err(), ErrCanceled));
  }
}

}  // namespace
}  // namespace klq::base
