#include "app/app.h"

#include "host/system.h"
#include "base/log.h"

namespace klq::app {

app::app(std::string root_, std::string state_, std::string data_, Desk& desk_, Flows& flows_)
    : root(std::move(root_)), state(std::move(state_)), data(std::move(data_)), desk(desk_), flows(flows_) {
  std::tie(done, closeDone) = base::WithCancel(base::Context::Background());
}

std::string app::configPath() const { return host::joinPath(data, "config.json"); }

void app::setConfig(config c) {
  {
    std::lock_guard lk(mu_);
    cfg_ = c;
  }
  auto protect = [this](std::string_view d, bool decrypt) { return desk.protect(d, decrypt); };
  if (base::Error err = save(c, configPath(), protect)) base::Logf("config: %v", err);
}

void app::useConfig(config c) {
  std::lock_guard lk(mu_);
  cfg_ = std::move(c);
}

config app::cfg() {
  std::lock_guard lk(mu_);
  return cfg_;
}

bool app::connected() {
  std::lock_guard lk(mu_);
  return !cfg_.token.empty();
}

bool app::leaving() {
  std::lock_guard lk(mu_);
  return leaving_;
}

void app::setLeaving(bool on) {
  std::lock_guard lk(mu_);
  leaving_ = on;
}

void app::command(std::string c) { (void)commands.TrySend(std::move(c)); }  // full: dropped

void app::open() {
  if (connected()) {
    (void)desk.openWith(root);  // nothing to tell the user that Explorer would not
  } else {
    command("connect");
  }
}

void app::left() {
  setConfig({.Base = cfg().Base});
  if (base::Error err = flows.setAutostart(false)) base::Logf("autostart: %v", err);
  flows.signedOut();
  base::Log("signed out");
  if (leaving()) {
    desk.quit();
  } else {
    command("connect");
  }
}

void app::uninstall() {
  setLeaving(true);
  base::Log("the uninstaller asks to sign out");
  command("leave");
}

base::Signal& nudges() {
  static base::Signal s;
  return s;
}

void nudge() { nudges().Notify(); }

}  // namespace klq::app
