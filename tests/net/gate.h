// A one-way signal a test opens to let a waiting handler go on.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace klq::net::testing {

class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate opens (true) or ctx ends (false).
  bool Wait(const base::Context& ctx = base::Context::Background()) {
    base::Hook h = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ || ctx.Done(); });
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace klq::net::testing
