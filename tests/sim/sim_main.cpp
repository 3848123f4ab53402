// The simulation's program. Without arguments it runs its tests (the fixed share of seeds, the
// regression seeds, replays); with a range it runs those seeds and prints the counts:
//   klq_sim_test FIRST LAST     seeds FIRST..LAST-1
//   KLQ_SIM_SEED=N klq_sim_test one seed, with its whole action log
//   KLQ_SIM_LIST=1 with a range  also a line per seed with its fingerprint
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/sim.h"

namespace {

int range(uint64_t first, uint64_t last) {
  auto start = std::chrono::steady_clock::now();
  int passed = 0, failed = 0, known = 0;
  for (uint64_t s = first; s < last; s++) {
    auto out = klq::sim::Run(s);
    if (std::getenv("KLQ_SIM_LIST"))
      std::printf("%llu %s %s\n", (unsigned long long)s, out.ok ? "ok" : "FAILED", out.log.front().c_str());
    if (out.ok) {
      passed++;
      continue;
    }
    if (const char* k = klq::sim::KnownFault(s)) {
      known++;
      std::printf("seed %llu failed as known: %s\n", (unsigned long long)s, k);
      continue;
    }
    failed++;
    std::fputs(klq::sim::Describe(s, out).c_str(), stdout);
    std::fflush(stdout);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seeds %llu..%llu: %d passed, %d failed in %.1f s (and %d known to fail)\n", (unsigned long long)first,
              (unsigned long long)(last - 1), passed, failed, secs, known);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* one = std::getenv("KLQ_SIM_SEED"); one && *one) {
    uint64_t s = std::strtoull(one, nullptr, 10);
    auto out = klq::sim::Run(s);
    std::fputs(klq::sim::Describe(s, out).c_str(), stdout);
    std::printf("%s: %d actions, %d passes, %d crashes\n", out.ok ? "passed" : "FAILED", out.actions, out.passes,
                out.crashes);
    return out.ok ? 0 : 1;
  }
  if (argc == 3 && argv[1][0] != '-')
    return range(std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
