#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"

namespace klq::base {
namespace {

using namespace std::chrono_literals;

TEST(Queue, TrySendNeverBlocks) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3)) << "full";
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryRecv(), 1);
  EXPECT_TRUE(q.TrySend(4));
  EXPECT_EQ(q.TryRecv(), 2);
  EXPECT_EQ(q.TryRecv(), 4);
  EXPECT_EQ(q.TryRecv(), std::nullopt);
}

TEST(Queue, RecvWaitsForASenderOrTheContext) {
  Queue<std::string> q(1);
  Result<std::string> got;
  std::thread t([&] { got = q.Recv(Context::Background()); });
  EXPECT_TRUE(q.TrySend("work"));
  t.join();
  EXPECT_EQ(got.value_or("?"), "work");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t2([&, c = ctx] { got = q.Recv(c); });
  cancel();
  t2.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
}

TEST(Queue, SendWaitsForRoom) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  Error sent = New("not yet");
  std::thread t([&] { sent = q.Send(Context::Background(), 2); });
  EXPECT_EQ(q.Recv(Context::Background()).value_or(0), 1);
  EXPECT_EQ(q.Recv(Context::Background()).value_or(0), 2);
  t.join();
  EXPECT_FALSE(sent);

  ASSERT_TRUE(q.TrySend(3));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(q.Send(ctx, 4), ErrCanceled));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(Signal, NotificationsCoalesce) {
  Signal s;
  EXPECT_FALSE(s.TryWait());
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryWait());
  EXPECT_FALSE(s.TryWait()) << "three notifications before a wait count as one";

  std::thread t([&] { s.Notify(); });
  EXPECT_FALSE(s.Wait(Context::Background()));
  t.join();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(s.Wait(ctx), ErrCanceled));
}

TEST(Select, ReportsTheReadySource) {
  Queue<int> commands(4);
  Signal nudge;
  auto [tick, stop_tick] = WithCancel(Context::Background());
  const Context bg;

  nudge.Notify();
  EXPECT_EQ(Select(bg, {commands, nudge, tick}).value_or(99), 1u);
  EXPECT_EQ(Select(bg, {commands, nudge, tick}).value_or(99), 1u) << "Select takes nothing";
  ASSERT_TRUE(nudge.TryWait());
  ASSERT_TRUE(commands.TrySend(7));
  EXPECT_EQ(Select(bg, {commands, nudge, tick}).value_or(99), 0u);
  ASSERT_EQ(commands.TryRecv(), 7);

  // Woken from another thread.
  std::thread t([&, c = stop_tick] { c(); });
  EXPECT_EQ(Select(bg, {commands, nudge, tick}).value_or(99), 2u);
  t.join();

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t2([&, c = cancel] { c(); });
  auto r = Select(ctx, {commands, nudge});
  t2.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// Many senders and receivers over a small queue: every item arrives exactly once and nobody is
// left waiting (a lost wake-up would hang the test).
TEST(Select, NoItemLostUnderContention) {
  constexpr int kSenders = 4, kReceivers = 3, kEach = 500;
  Queue<int> q(3);
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] {
      for (int i = 1; i <= kEach; ++i) ASSERT_FALSE(q.Send(Context::Background(), s * kEach + i));
    });
  auto [ctx, cancel] = WithCancel(Context::Background());
  for (int r = 0; r < kReceivers; ++r)
    threads.emplace_back([&, c = ctx] {
      for (;;) {
        if (!Select(c, {q})) return;
        if (auto v = q.TryRecv()) {
          sum += *v;
          if (++count == kSenders * kEach) cancel();
        }
      }
    });
  for (auto& t : threads) t.join();
  const int64_t n = kSenders * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(Clock, ManualClockWakesSleepersWhenAdvanced) {
  ManualClock clock;
  const auto start = clock.Now();
  Error slept = New("not yet");
  std::thread t([&] { slept = clock.Sleep(Context::Background(), 20s); });
  ASSERT_TRUE(clock.WaitForTimers(Context::Background(), 1));
  clock.Advance(19s);
  EXPECT_EQ(clock.Timers(), 1u) << "not due yet";
  clock.Advance(1s);
  t.join();
  EXPECT_FALSE(slept);
  EXPECT_EQ(clock.Now() - start, 20s);
  EXPECT_EQ(clock.Timers(), 0u);
}

TEST(Clock, SleepEndsWithTheContext) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error slept;
  std::thread t([&, c = ctx] { slept = clock.Sleep(c, 1h); });
  ASSERT_TRUE(clock.WaitForTimers(Context::Background(), 1));
  cancel();
  t.join();
  EXPECT_TRUE(Is(slept, ErrCanceled));
  EXPECT_EQ(clock.Timers(), 0u) << "an ended sleep leaves no timer";
  EXPECT_TRUE(Is(RealClock().Sleep(ctx, 1h), ErrCanceled));
  EXPECT_FALSE(RealClock().Sleep(Context::Background(), 0s));
}

TEST(Clock, TimerContextsInSelect) {
  ManualClock clock;
  Signal nudge;
  auto [tick, stop] = clock.WithTimeout(Context::Background(), 20s);
  std::thread t([&] {
    clock.WaitForTimers(Context::Background(), 1);
    clock.Set(clock.Now() + 1min);
  });
  EXPECT_EQ(Select(Context::Background(), {nudge, tick}).value_or(99), 1u);
  t.join();
  EXPECT_TRUE(Is(tick.Err(), ErrDeadline));
  auto [past, stop2] = clock.WithTimeout(Context::Background(), 0s);
  EXPECT_TRUE(past.Done());
}

}  // namespace
}  // namespace klq::base
