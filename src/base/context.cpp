#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace klq::base {

namespace detail {

// Where a context's deadline waits on the timer thread: its time and a number that makes it unique.
using TimerKey = std::pair<Context::Clock::time_point, uint64_t>;

void RemoveTimer(const TimerKey& k);

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};  // err is set; read without mu
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::optional<TimerKey> timer;  // the deadline's entry on the timer thread, until it ends
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t next_id = 1;
  uint64_t running = 0;  // id of the hook being run, 0 when none
  std::thread::id runner;
  Hook parent_hook;  // ends this context when the parent ends

  ~CtxState() {
    if (timer) RemoveTimer(*timer);
  }

  void End(const Error& why) {
    std::unique_lock lk(mu);
    if (err) return;
    err = why;
    done.store(true, std::memory_order_release);
    cv.notify_all();
    // An ended context needs its timer no more: the entry goes now, not at the deadline.
    if (auto t = std::exchange(timer, std::nullopt)) {
      lk.unlock();
      RemoveTimer(*t);
      lk.lock();
    }
    while (!hooks.empty()) {
      auto it = hooks.begin();
      const uint64_t id = it->first;
      auto fn = std::move(it->second);
      hooks.erase(it);
      running = id;
      runner = std::this_thread::get_id();
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

}  // namespace detail

namespace {

// One thread ends the contexts whose deadline has passed. A context that ends earlier, or goes
// away, takes its entry out at once.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers;  // lives for the whole process
    return *t;
  }
  detail::TimerKey Add(Context::Clock::time_point at, std::weak_ptr<detail::CtxState> s) {
    std::lock_guard lk(mu_);
    detail::TimerKey k{at, next_++};
    q_.emplace(k, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return k;
  }
  void Remove(const detail::TimerKey& k) {
    std::lock_guard lk(mu_);
    q_.erase(k);
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (const auto at = it->first.first; Context::Clock::now() < at) {
        cv_.wait_until(lk, at);  // a copy: the entry may go meanwhile
        continue;
      }
      auto s = it->second.lock();
      q_.erase(it);
      if (!s) continue;
      lk.unlock();
      s->End(ErrDeadline);
      s.reset();  // the last owner's destructor takes mu_
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<detail::TimerKey, std::weak_ptr<detail::CtxState>> q_;
  uint64_t next_ = 1;
  bool started_ = false;
};

}  // namespace

namespace detail {
void RemoveTimer(const TimerKey& k) { Timers::Get().Remove(k); }
}  // namespace detail

size_t PendingTimers() { return Timers::Get().Size(); }

Hook& Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Hook::Reset() {
  if (!s_) return;
  {
    std::unique_lock lk(s_->mu);
    s_->hooks.erase(id_);
    if (s_->runner != std::this_thread::get_id())
      s_->cv.wait(lk, [&] { return s_->running != id_; });
  }
  s_.reset();
  id_ = 0;
}

Context::Context() = default;

bool Context::Done() const { return s_ && s_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Hook Context::OnDone(std::function<void()> fn) const {
  if (!s_) return {};
  std::unique_lock lk(s_->mu);
  if (s_->err) {
    lk.unlock();
    fn();
    return {};
  }
  const uint64_t id = s_->next_id++;
  s_->hooks.emplace(id, std::move(fn));
  return Hook(s_, id);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return static_cast<bool>(s_->err); });
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return static_cast<bool>(s_->err); });
}

void CancelFunc::operator()() const { (*this)(ErrCanceled); }

void CancelFunc::operator()(const Error& why) const {
  if (s_) s_->End(why ? why : ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<detail::CtxState>();
  if (parent.s_) {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  std::weak_ptr<detail::CtxState> weak = s;
  std::weak_ptr<detail::CtxState> up = parent.s_;
  s->parent_hook = parent.OnDone([weak, up] {
    auto p = up.lock();
    auto c = weak.lock();
    if (!p || !c) return;
    Error why;
    {
      std::lock_guard lk(p->mu);
      why = p->err;
    }
    c->End(why);
  });
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(ctx.s_->mu);
    if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) ctx.s_->deadline = deadline;
  }
  if (Context::Clock::now() >= deadline) {
    ctx.s_->End(ErrDeadline);
  } else {
    auto key = Timers::Get().Add(deadline, ctx.s_);
    std::unique_lock lk(ctx.s_->mu);
    if (ctx.s_->err) {  // the parent ended it meanwhile
      lk.unlock();
      Timers::Get().Remove(key);
    } else {
      ctx.s_->timer = key;
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d));
}

}  // namespace klq::base
