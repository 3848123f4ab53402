// The randomized simulation: one seed gives one scenario of a user working in the folder, another
// device changing the same files on the server, a network that fails and a client that crashes,
// interleaved, followed by a quiet period and the checks that must hold after any scenario.
//
// A scenario depends on its seed only: the same seed gives the same actions and the same log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace klq::sim {

struct Outcome {
  bool ok = true;
  std::vector<std::string> failures;  // what was found wrong, empty when ok
  std::vector<std::string> log;       // every action, fault, crash and pass, in order
  int actions = 0;
  int passes = 0;
  int crashes = 0;
};

// Runs the scenario of seed with its own server, folder and clock.
Outcome Run(uint64_t seed);

// What a seed that fails for a fault not mended yet shows; null for every other seed.
const char* KnownFault(uint64_t seed);

// The failure report of a seed: the seed, how to replay it, the failures and the action log.
std::string Describe(uint64_t seed, const Outcome& out);

}  // namespace klq::sim
