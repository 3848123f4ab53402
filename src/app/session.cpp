#include "app/session.h"

#include "app/status.h"
#include "base/log.h"

namespace klq::app {

namespace {

// Until the engine's local side and the provider are part of the program, a signed-in session
// says so and retries as a failing folder would: after 60 s or on a nudge.
void session(const base::Context& ctx, app&) {
  status().set("Запускаюсь");
  base::Log("session: this build cannot sync the folder yet");
  auto [wait, stop] = base::RealClock().WithTimeout(ctx, std::chrono::seconds(60));
  (void)base::Select(ctx, {nudges(), wait});
  stop();
}

void forget(const base::Context&, app& a) {
  base::Log("wipe: this build has no local copies to remove yet");
  a.flows.left(a);
}

}  // namespace

void run(const base::Context& ctx, app& a) {
  if (a.leaving()) {
    a.command("leave");
  } else if (!a.connected()) {
    a.command("connect");
  }
  while (!ctx.Done()) {
    if (a.connected()) {
      session(ctx, a);
      continue;
    }
    status().set("Вход не выполнен");
    auto c = a.commands.Recv(ctx);
    if (!c) break;
    if (*c == "leave") forget(ctx, a);
    else if (*c == "connect") a.flows.signIn(ctx, a);
  }
  a.closeDone();
}

}  // namespace klq::app
