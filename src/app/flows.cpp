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
  void left(app& a) override {
    base::Log("sign-out: done");
    if (a.leaving()) a.desk.quit();
  }
  void uninstall(app& a) override {
    base::Log("uninstall: signing out");
    a.setLeaving(true);
    a.command("leave");
  }
  bool autostart() override { return false; }
  base::Error setAutostart(bool) override { return base::New("start with Windows is not built yet"); }
};

}  // namespace

std::unique_ptr<Flows> standInFlows() { return std::make_unique<standIn>(); }

}  // namespace klq::app
