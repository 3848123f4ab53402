// Work spread over a few threads, for large steps such as loading and saving a big state.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace klq::base {

// The processors this process may run on (its affinity, where the system has one), at least 1.
unsigned usableCores();

// Runs f(0) .. f(jobs - 1), on up to 8 threads and no more than the usable cores; returns when all
// are done.
template <class F>
void parallel(size_t jobs, F&& f) {
  unsigned cores = std::clamp(usableCores(), 1u, 8u);
  size_t n = std::min<size_t>(jobs, cores);
  if (n <= 1) {
    for (size_t i = 0; i < jobs; i++) f(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(n);
  for (size_t t = 0; t < n; t++)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < jobs;) f(i);
    });
  for (auto& t : pool) t.join();
}

}  // namespace klq::base
