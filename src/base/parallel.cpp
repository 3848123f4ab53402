#include "base/parallel.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace klq::base {

unsigned usableCores() {
  static const unsigned n = [] {
#ifdef __linux__
    // A process pinned to a few cores (taskset, a container's cpuset) gets as many threads.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return n;
}

}  // namespace klq::base
