/*
 * Runs posted jobs on detached worker threads that share one mutex-guarded state. post() queues a
 * job, then wakes a waiting worker or starts a new one, and run() takes jobs from the front,
 * unlocked while each executes. Each worker holds its own reference to the state, so the state
 * outlives the pool object. After the destructor sets stop, workers still drain the queue and
 * leave once it is empty.
 */
#include "provider/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace klq::provider {

struct pool::state {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  int max = 1;
  int threads = 0;
  int idle = 0;
  bool stop = false;

  void run() {
    std::unique_lock l(mu);
    for (;;) {
      idle++;
      cv.wait(l, [&] { return stop || !jobs.empty(); });
      idle--;
      if (jobs.empty()) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      l.unlock();
      job();
      job = nullptr;  // what it holds goes before the next wait
      l.lock();
    }
    threads--;
  }
};

pool::pool(int max) : s_(std::make_shared<state>()) { s_->max = max; }

pool::~pool() {
  std::lock_guard l(s_->mu);
  s_->stop = true;
  s_->cv.notify_all();
}

void pool::post(std::function<void()> job) {
  std::unique_lock l(s_->mu);
  s_->jobs.push_back(std::move(job));
  // Each queued job needs its own idle thread, since a woken thread still counts as idle until it
  // gets the lock. With 1 idle and 1 job already waiting, this push makes 2, 1 > 1 fails, and
  // another thread starts if max allows.
  if (s_->idle > int(s_->jobs.size()) - 1 || s_->threads >= s_->max) {
    s_->cv.notify_one();
    return;
  }
  s_->threads++;
  l.unlock();
  if (spawn([s = s_] { s->run(); })) return;
  l.lock();
  s_->threads--;
  if (s_->threads > 0) return;  // a running thread takes it in turn
  auto mine = std::move(s_->jobs.back());
  s_->jobs.pop_back();
  l.unlock();
  mine();
}

bool spawn(std::function<void()> f) {
  try {
    std::thread(std::move(f)).detach();
    return true;
  } catch (const std::system_error& e) {
    base::Logf("thread: %s", e.what());
    return false;
  }
}

}  // namespace klq::provider
