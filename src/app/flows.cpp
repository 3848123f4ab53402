#include "app/flows.h"

#include "app/app.h"
#include "base/log.h"

namespace klq::app {

namespace {

class standIn final : public Flows {
 public:
  void signIn(const base::Context&, app&) override { base::Log("sign-in: this build has no sign-in window yet"); }
  void askLeave(app&) override { base::Log("sign-out: this build has no sign-out question yet"); }
  void about(app&) override { base::Log("about: this build has no about box yet"); }
  bool autostart() override { return false; }
  base::Error setAutostart(bool on) override {
    return on ? base::New("start with Windows is not built yet") : base::Error();  // never on: nothing to turn off
  }
};

}  // namespace

std::unique_ptr<Flows> standInFlows() { return std::make_unique<standIn>(); }

}  // namespace klq::app
