// A few threads for the work that callbacks start: jobs wait in order for one of at most `max`
// threads, so that a burst of callbacks (Explorer opening a large folder) queues instead of
// starting a thread each.
#pragma once

#include <functional>
#include <memory>

namespace klq::provider {

class pool {
 public:
  explicit pool(int max);
  ~pool();  // idle threads end; a running job finishes first
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  // Queues the job. A thread is started for it while fewer than `max` run and none is idle; when
  // no thread can be started and none runs, the job runs on the caller's thread.
  void post(std::function<void()> job);

 private:
  struct state;
  std::shared_ptr<state> s_;
};

// Runs f on a thread of its own; false (and logged) when the system cannot start one.
bool spawn(std::function<void()> f);

}  // namespace klq::provider
