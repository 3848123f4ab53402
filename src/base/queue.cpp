#include "base/queue.h"

namespace klq::base {

Result<std::size_t> Select(const Context& ctx, std::initializer_list<SelectSource> sources) {
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    detail::Waiter w;
    std::vector<Hook> hooks;
    std::size_t watched = 0;
    std::optional<std::size_t> ready;
    for (const SelectSource& s : sources) {
      if (s.sel_ ? s.sel_->Watch(&w) : s.ctx_->Done()) {
        ready = watched;
        break;
      }
      if (s.ctx_) hooks.push_back(s.ctx_->OnDone([&w] { w.Fire(); }));
      ++watched;
    }
    if (!ready) {
      hooks.push_back(ctx.OnDone([&w] { w.Fire(); }));
      std::unique_lock lk(w.mu);
      w.cv.wait(lk, [&] { return w.fired; });
    }
    // Stop every notification before w goes away.
    hooks.clear();
    std::size_t i = 0;
    for (const SelectSource& s : sources) {
      if (i++ == watched) break;
      if (s.sel_) s.sel_->Unwatch(&w);
    }
    if (ready) return *ready;
    i = 0;
    for (const SelectSource& s : sources) {
      if (s.sel_ ? s.sel_->Ready() : s.ctx_->Done()) return i;
      ++i;
    }
    // Woken by a source that another receiver emptied again, or by ctx: look again.
  }
}

void Signal::Notify() {
  std::lock_guard lk(mu_);
  set_ = true;
  ready_.FireAll();
}

bool Signal::TryWait() {
  std::lock_guard lk(mu_);
  return std::exchange(set_, false);
}

Error Signal::Wait(const Context& ctx) {
  for (;;) {
    if (TryWait()) return {};
    if (auto r = Select(ctx, {*this}); !r) return r.error();
  }
}

bool Signal::Watch(detail::Waiter* w) {
  std::lock_guard lk(mu_);
  if (set_) return true;
  ready_.Add(w);
  return false;
}

void Signal::Unwatch(detail::Waiter* w) {
  std::lock_guard lk(mu_);
  ready_.Remove(w);
}

bool Signal::Ready() {
  std::lock_guard lk(mu_);
  return set_;
}

}  // namespace klq::base
