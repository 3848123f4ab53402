// Fixed-size queues and one-slot signals that threads use to hand over work, and Select, which
// waits on several of them and a Context at once.
//
// A sender never waits unless it asks to (TrySend returns false when the queue is full).
// Select reports which source is ready without taking anything from it; with several receivers
// another one may take the item first, so a receiver follows Select with TryRecv/TryWait and
// selects again when that comes back empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace klq::base {

namespace detail {

// One waiting thread; sources fire it when they become ready.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  }
};

// The waiters of one condition. Guarded by the owner's mutex.
class WaitList {
 public:
  void Add(Waiter* w) { ws_.push_back(w); }
  void Remove(Waiter* w) { std::erase(ws_, w); }
  void FireAll() {
    for (Waiter* w : ws_) w->Fire();
  }

 private:
  std::vector<Waiter*> ws_;
};

}  // namespace detail

class SelectSource;

// Something Select can wait on.
class Selectable {
 public:
  virtual ~Selectable() = default;

 protected:
  friend Result<std::size_t> Select(const Context&, std::initializer_list<SelectSource>);
  // Registers w when not ready; returns true (and does not register) when ready.
  virtual bool Watch(detail::Waiter* w) = 0;
  virtual void Unwatch(detail::Waiter* w) = 0;
  virtual bool Ready() = 0;
};

// One source of a Select: a queue, a signal, or a Context that is ready once it has ended
// (for example a timer made with Clock::WithTimeout).
class SelectSource {
 public:
  SelectSource(Selectable& s) : sel_(&s) {}
  SelectSource(const Context& c) : ctx_(&c) {}

 private:
  friend Result<std::size_t> Select(const Context&, std::initializer_list<SelectSource>);
  Selectable* sel_ = nullptr;
  const Context* ctx_ = nullptr;
};

// Waits until one of the sources is ready and returns its index (the first ready one in the
// list). Returns ctx.Err() when ctx ends first.
Result<std::size_t> Select(const Context& ctx, std::initializer_list<SelectSource> sources);

// A queue with a fixed number of places.
template <class T>
class Queue final : public Selectable {
 public:
  explicit Queue(std::size_t capacity) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds v at once, or returns false when the queue is full.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    ready_.FireAll();
    return true;
  }

  // Waits for a free place; ctx.Err() when ctx ends first.
  Error Send(const Context& ctx, T v) {
    for (;;) {
      detail::Waiter w;
      {
        std::lock_guard lk(mu_);
        if (items_.size() < cap_) {
          items_.push_back(std::move(v));
          ready_.FireAll();
          return {};
        }
        room_.Add(&w);
      }
      Hook h = ctx.OnDone([&w] { w.Fire(); });
      {
        std::unique_lock lk(w.mu);
        w.cv.wait(lk, [&] { return w.fired; });
      }
      h.Reset();
      {
        std::lock_guard lk(mu_);
        room_.Remove(&w);
      }
      if (ctx.Done()) return ctx.Err();
    }
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    room_.FireAll();
    return v;
  }

  // Waits for an item; ctx.Err() when ctx ends first.
  Result<T> Recv(const Context& ctx) {
    for (;;) {
      if (auto v = TryRecv()) return std::move(*v);
      if (auto r = Select(ctx, {*this}); !r) return Fail(r.error());
    }
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return cap_; }

 private:
  bool Watch(detail::Waiter* w) override {
    std::lock_guard lk(mu_);
    if (!items_.empty()) return true;
    ready_.Add(w);
    return false;
  }
  void Unwatch(detail::Waiter* w) override {
    std::lock_guard lk(mu_);
    ready_.Remove(w);
  }
  bool Ready() override {
    std::lock_guard lk(mu_);
    return !items_.empty();
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  detail::WaitList ready_;
  detail::WaitList room_;
};

// A one-place flag: Notify sets it (several notifications before a wait count as one), and a
// wait takes it.
class Signal final : public Selectable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Notify();
  // Takes the notification when there is one.
  bool TryWait();
  // Waits for a notification and takes it; ctx.Err() when ctx ends first.
  Error Wait(const Context& ctx);

 private:
  bool Watch(detail::Waiter* w) override;
  void Unwatch(detail::Waiter* w) override;
  bool Ready() override;

  std::mutex mu_;
  bool set_ = false;
  detail::WaitList ready_;
};

}  // namespace klq::base
