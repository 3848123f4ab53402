// This build's engine mirrors the server into the folder but has no local-to-server side yet:
// local changes are let through and nothing waits to be sent.
#include "app/local.h"

#include <atomic>

#include "base/log.h"

namespace klq::app {

namespace {
void once() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) base::Log("local changes: this build does not send them to the server yet");
}
}  // namespace

provider::Tracking tracking(std::shared_ptr<dc::Engine>) {
  provider::Tracking t;
  t.Touch = [](const std::vector<std::string>&) { once(); };
  t.Came = [](const std::vector<std::string>&) { once(); };
  t.TouchAll = [] {};
  t.Allow = [](const std::string&, const std::string&, const std::string&, bool, bool, bool) { return true; };
  return t;
}

bool waiting(dc::Engine&) { return false; }
std::pair<std::vector<std::string>, std::function<void(bool)>> firstFiles(dc::Engine&) { return {}; }
std::tuple<std::vector<std::string>, int, std::function<void(bool)>> deletions(dc::Engine&) { return {}; }
std::vector<unsentFile> unsent(dc::Engine&) { return {}; }
std::string sending(dc::Engine&) { return ""; }
int kept(dc::Engine&) { return 0; }
void sendKept(dc::Engine&) {}

}  // namespace klq::app
