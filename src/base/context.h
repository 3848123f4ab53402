// Cancellation and deadlines. A Context is the first argument of every operation that may block.
// Copies share one state; a derived context ends when its parent ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace klq::base {

namespace detail {
struct CtxState;
}

// Removes its hook when destroyed; waits for the hook if it is running on another thread.
class [[nodiscard]] Hook {
 public:
  Hook() = default;
  Hook(std::shared_ptr<detail::CtxState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  Hook(Hook&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  Hook& operator=(Hook&& o) noexcept;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;
  ~Hook() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::CtxState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled or ErrDeadline once the context has ended (or an error given to Cancel); empty before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends; at once, on this thread, if it has ended already.
  // Used to abort a blocking call (a transfer, a socket read, a wait).
  Hook OnDone(std::function<void()> fn) const;

  // Blocks until the context ends or d has passed; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

// Ends its context with ErrCanceled (or the given error). Calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  void operator()() const;
  void operator()(const Error& why) const;

 private:
  std::shared_ptr<detail::CtxState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// How many deadlines wait on the timer thread now: those of live contexts that have not ended.
size_t PendingTimers();

}  // namespace klq::base
