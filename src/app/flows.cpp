#include "app/flows.h"

#include "app/app.h"
#include "base/log.h"

namespace klq::app {

namespace {

class standIn final : public Flows {
 public:
  void signIn(const base::Context&, app&) override { base::Log("sign-in: this build has no sign-in window"); }
  void askLeave(app&) override { base::Log("sign-out: this build has no sign-out question"); }
  void about(app&) override { base::Log("about: this build has no about box"); }
  bool autostart() override { return false; }
  base::Error setAutostart(bool on) override {
    return on ? base::New("start with Windows is not built yet") : base::Error();  // never on: nothing to turn off
  }
};

class never final : public Autostart {
 public:
  bool on() override { return false; }
  base::Error set(bool on) override { return on ? base::New("start with Windows is not built yet") : base::Error(); }
};

}  // namespace

std::unique_ptr<Flows> standInFlows() { return std::make_unique<standIn>(); }
std::unique_ptr<Autostart> noAutostart() { return std::make_unique<never>(); }

}  // namespace klq::app
