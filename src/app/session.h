// The session loop: waits while nobody is signed in, runs the sign-in on request, and while
// signed in runs the sync passes and turns their reports into the status, notices and questions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/explorer.h"
#include "base/clock.h"
#include "base/context.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "net/client.h"
#include "provider/disk.h"
#include "winsys/sys.h"

namespace klq::app {

// What sessions are built over: the platform the provider works on, the HTTP client, the
// Explorer entries and the clock of the tickers. The program gives the real ones; tests and the
// demo the simulated volume, the registry in memory and a clock of their own.
struct sessionHost {
  std::shared_ptr<winsys::Sys> sys;
  std::function<std::shared_ptr<net::Client>()> http = [] { return dc::NewHTTP(); };
  explorer* ex = nullptr;
  base::Clock* clock = &base::RealClock();
};

inline constexpr auto kPassEvery = std::chrono::seconds(20);
inline constexpr auto kCheckEvery = std::chrono::seconds(1);
inline constexpr auto kRetryFolder = std::chrono::seconds(60);
inline constexpr auto kQuiet = std::chrono::seconds(4);

// The loop; returns once ctx is cancelled, and then ends a.done.
void run(const base::Context& ctx, app& a, sessionHost& h);

// Offers the engine's pending question, if any: the first-run files first, then many deletions.
// The question holds the engine until it is answered, so an answer that comes after the session
// has ended still finds it.
void questions(const std::shared_ptr<dc::Engine>& e, Desk& desk);

// Removes the local copies and the folder's registration; without a disk one is made for the
// purpose, over an engine that reaches no server.
void wipe(app& a, sessionHost& h, std::shared_ptr<provider::disk> d, dc::Engine* e);

}  // namespace klq::app
