// Mutexes whose use the compiler checks: with clang, -Wthread-safety reports a member read or
// written without the mutex that guards it, a function called without the lock it requires, and a
// lock taken twice or never let go. The attributes are empty for other compilers.
//
//   base::Mutex mu_;
//   int count_ KLQ_GUARDED_BY(mu_) = 0;
//   void bumpLocked() KLQ_REQUIRES(mu_);
//   { base::Lock l(mu_); count_++; }
//
// A condition variable waits on a base::UniqueLock through native(); its condition is written as
// a loop around the wait, so that the analysis sees the reads under the lock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KLQ_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KLQ_THREAD_ATTRIBUTE(x)
#endif

#define KLQ_CAPABILITY(x) KLQ_THREAD_ATTRIBUTE(capability(x))
#define KLQ_SCOPED_CAPABILITY KLQ_THREAD_ATTRIBUTE(scoped_lockable)
#define KLQ_GUARDED_BY(x) KLQ_THREAD_ATTRIBUTE(guarded_by(x))
#define KLQ_PT_GUARDED_BY(x) KLQ_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define KLQ_ACQUIRED_BEFORE(...) KLQ_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define KLQ_REQUIRES(...) KLQ_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define KLQ_ACQUIRE(...) KLQ_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define KLQ_RELEASE(...) KLQ_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define KLQ_TRY_ACQUIRE(...) KLQ_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define KLQ_EXCLUDES(...) KLQ_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define KLQ_RETURN_CAPABILITY(x) KLQ_THREAD_ATTRIBUTE(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; each says why.
#define KLQ_NO_THREAD_SAFETY_ANALYSIS KLQ_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace klq::base {

class KLQ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KLQ_ACQUIRE() { m_.lock(); }
  void unlock() KLQ_RELEASE() { m_.unlock(); }
  bool try_lock() KLQ_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // The mutex itself, for a std::unique_lock that a condition variable waits on.
  std::mutex& native() KLQ_RETURN_CAPABILITY(this) { return m_; }

 private:
  std::mutex m_;
};

// Holds the mutex for its scope, as std::lock_guard does.
class KLQ_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) KLQ_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() KLQ_RELEASE() { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& m_;
};

// Holds the mutex for its scope and lends it to a condition variable's wait.
class KLQ_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) KLQ_ACQUIRE(m) : l_(m.native()) {}
  ~UniqueLock() KLQ_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  // Lets the mutex go for a while, and takes it again.
  void unlock() KLQ_RELEASE() { l_.unlock(); }
  void lock() KLQ_ACQUIRE() { l_.lock(); }
  // For std::condition_variable::wait: it lets the mutex go while it waits and holds it again
  // when it returns, so that for the analysis the mutex stays held throughout.
  std::unique_lock<std::mutex>& native() { return l_; }

 private:
  std::unique_lock<std::mutex> l_;
};

}  // namespace klq::base
