// Time as the program's timers see it. Code with timers takes a Clock, so that tests drive time
// by hand with ManualClock instead of sleeping through real intervals.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace klq::base {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // A context that ends with ErrDeadline once d has passed on this clock, or when parent ends.
  virtual std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) = 0;
  // Waits for d; returns ctx.Err() at once when ctx ends first, empty otherwise.
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d);
};

// The system's clock; timers run on real time.
Clock& RealClock();

// Time stands still until the test moves it. Timers and sleepers whose time has come are woken
// by Advance and Set; WaitForTimers lets a test wait, without timing, until another thread has
// started to sleep.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  ~ManualClock() override;

  TimePoint Now() override;
  std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) override;

  void Advance(std::chrono::nanoseconds d);
  void Set(TimePoint t);
  // Timers (and sleepers) not yet due or ended.
  std::size_t Timers();
  // Blocks until at least n timers are pending, or ctx ends (false then).
  bool WaitForTimers(const Context& ctx, std::size_t n);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace klq::base
