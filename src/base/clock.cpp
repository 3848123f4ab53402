#include "base/clock.h"

#include <condition_variable>
#include <vector>

namespace klq::base {

Error Clock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return ctx.Err();
  auto [timer, cancel] = WithTimeout(ctx, d);
  timer.Wait();
  cancel();
  return ctx.Err();
}

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) override {
    return base::WithTimeout(parent, d);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* c = new SystemClock;  // lives for the whole process
  return *c;
}

struct ManualClock::State {
  struct Timer {
    CancelFunc cancel;
    Context ctx;
  };
  std::mutex mu;
  std::condition_variable cv;  // a timer was added
  TimePoint now;
  std::multimap<TimePoint, Timer> timers;

  // Drops timers whose context ended by other means, so that Timers() counts live ones.
  void Prune() {
    std::erase_if(timers, [](const auto& kv) { return kv.second.ctx.Done(); });
  }
  void Fire() {
    std::vector<CancelFunc> due;
    {
      std::lock_guard lk(mu);
      while (!timers.empty() && timers.begin()->first <= now) {
        due.push_back(timers.begin()->second.cancel);
        timers.erase(timers.begin());
      }
    }
    for (const CancelFunc& c : due) c(ErrDeadline);
  }
};

ManualClock::ManualClock(TimePoint start) : s_(std::make_shared<State>()) { s_->now = start; }

ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lk(s_->mu);
  return s_->now;
}

std::pair<Context, CancelFunc> ManualClock::WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  auto [ctx, cancel] = WithCancel(parent);
  if (d <= std::chrono::nanoseconds::zero()) {
    cancel(ErrDeadline);
    return {ctx, cancel};
  }
  {
    std::lock_guard lk(s_->mu);
    s_->Prune();
    s_->timers.emplace(s_->now + std::chrono::duration_cast<TimePoint::duration>(d), State::Timer{cancel, ctx});
    s_->cv.notify_all();
  }
  return {ctx, cancel};
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(s_->mu);
    s_->now += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  s_->Fire();
}

void ManualClock::Set(TimePoint t) {
  {
    std::lock_guard lk(s_->mu);
    s_->now = t;
  }
  s_->Fire();
}

std::size_t ManualClock::Timers() {
  std::lock_guard lk(s_->mu);
  s_->Prune();
  return s_->timers.size();
}

bool ManualClock::WaitForTimers(const Context& ctx, std::size_t n) {
  Hook h = ctx.OnDone([s = s_] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s_->mu);
  for (;;) {
    s_->Prune();
    if (s_->timers.size() >= n) return true;
    if (ctx.Done()) return false;
    s_->cv.wait(lk);
  }
}

}  // namespace klq::base
