// Pieces the provider's files share: the open handle, text conversions and identities.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "provider/disk.h"
#include "winsys/sys.h"

namespace klq::provider {

class disk::handle {
 public:
  handle() = default;
  handle(winsys::Sys* sys, winsys::HANDLE h) : sys_(sys), h_(h) {}
  handle(handle&& o) noexcept : sys_(o.sys_), h_(std::exchange(o.h_, winsys::INVALID_HANDLE_VALUE)) {}
  handle& operator=(handle&& o) noexcept {
    if (this != &o) {
      close();
      sys_ = o.sys_;
      h_ = std::exchange(o.h_, winsys::INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { close(); }
  winsys::HANDLE get() const { return h_; }
  void close() {
    if (h_ != winsys::INVALID_HANDLE_VALUE && sys_) (void)sys_->CloseHandle(h_);
    h_ = winsys::INVALID_HANDLE_VALUE;
  }

 private:
  winsys::Sys* sys_ = nullptr;
  winsys::HANDLE h_ = winsys::INVALID_HANDLE_VALUE;
};

inline std::u16string wide(std::string_view s) { return base::ToUtf16(s); }

// "klq1|" + key.
inline std::string identityOf(std::string_view key) { return std::string(kIdentityPrefix) + std::string(key); }

// The item key of a callback request's identity: empty when there is none, it is longer than
// 4,096 bytes or it lacks the prefix.
std::string keyOf(const winsys::CF_CALLBACK_INFO& info);
// The item key of an identity read from a placeholder: the part after the prefix, or the whole
// identity when it lacks the prefix; at most 4,096 bytes are read.
std::string keyOfIdentity(std::string_view identity);

// Runs f on a worker of the pool, or on a thread of its own without one; wait() waits for it.
template <class F>
void disk::task(pool* on, F&& f) {
  {
    base::Lock l(tasksMu_);
    tasks_++;
  }
  auto run = [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
    f();
    base::Lock l(self->tasksMu_);
    self->tasks_--;
    self->tasksCv_.notify_all();
  };
  if (on) {
    on->post(std::move(run));
  } else if (!spawn(std::move(run))) {
    base::Lock l(tasksMu_);
    tasks_--;
    tasksCv_.notify_all();
  }
}

// A file time (100 ns since 1601) and seconds since the Unix epoch.
inline constexpr int64_t kEpoch = 116'444'736'000'000'000;
// A server's time in seconds as a file time, the nearest one holds for a time beyond them (after
// the year 30827 or before 1601).
inline int64_t fileTime(int64_t seconds) {
  constexpr int64_t most = (INT64_MAX - kEpoch) / 10'000'000, least = -kEpoch / 10'000'000;
  return std::clamp(seconds, least, most) * 10'000'000 + kEpoch;
}
// A file time as nanoseconds since the Unix epoch, as the engine reads local times: from 1677 to
// 2262, the nearest of those for a time beyond them.
inline int64_t nanosOf(int64_t fileTime) {
  return std::clamp(fileTime - kEpoch, INT64_MIN / 100, INT64_MAX / 100) * 100;
}

}  // namespace klq::provider
