// The simulation on every test run: a fixed share of seeds in slices that run side by side, the
// seeds that once found a fault, and the replay of a seed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace klq::sim {
namespace {

constexpr uint64_t kShare = 1000;  // seeds 0..kShare-1
constexpr uint64_t kSlices = 10;  // as many test entries, which run side by side

// Seeds that fail for a fault not mended yet; the share leaves them out, each says why.
const std::set<uint64_t> kKnownFailing = {};

void expectPasses(uint64_t seed) {
  auto out = sim::Run(seed);
  EXPECT_TRUE(out.ok) << Describe(seed, out);
}

class Share : public ::testing::TestWithParam<uint64_t> {};

TEST_P(Share, EverySeedKeepsTheInvariants) {
  const uint64_t per = kShare / kSlices;
  for (uint64_t s = GetParam() * per; s < (GetParam() + 1) * per; s++) {
    if (kKnownFailing.count(s)) continue;
    expectPasses(s);
    if (HasFailure()) return;  // one scenario's log is enough to read
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, Share, ::testing::Range<uint64_t>(0, kSlices));

// Seeds beyond the share that found a fault, kept with what they found.
struct regression {
  uint64_t seed;
  const char* found;
};
const std::vector<regression> kRegressions = {};

TEST(Regressions, SeedsThatFoundAFaultPass) {
  for (auto& r : kRegressions) {
    SCOPED_TRACE(r.found);
    expectPasses(r.seed);
  }
}

TEST(Replay, ASeedGivesTheSameScenarioEveryTime) {
  for (uint64_t s : {3u, 17u, 101u}) {
    auto a = sim::Run(s), b = sim::Run(s);
    ASSERT_FALSE(a.log.empty());
    EXPECT_EQ(a.log.front(), b.log.front()) << "seed " << s << "\n" << Describe(s, a) << Describe(s, b);
  }
}

}  // namespace
}  // namespace klq::sim
