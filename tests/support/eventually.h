// Waiting in tests for what another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace klq::testing {

// Polls pred every 10 ms until it holds, for at most limit of real time; then its last answer.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace klq::testing
