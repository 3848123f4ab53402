// Hooks of the push side (local changes to the server). The pass calls them at their places;
// until local changes are tracked and sent they do nothing.
#include "base/format.h"
#include "deskclient/engine.h"

namespace klq::dc {

// Nothing is tracked yet, so nothing is sent and nothing is reported as sent.
Error Engine::push(const Context&, Report&) { return {}; }

// No item of an on-demand section is switched to its node key yet; nothing is left undone.
bool Engine::rekey() { return false; }

// Nothing is tracked yet, so no path is busy with local changes.
std::function<bool(const std::string&)> Engine::busy() {
  return [](const std::string&) { return false; };
}

// Keeping a local version under a free name is not there yet: the item stays where it is and
// the caller records the failure, so that no local version is ever overwritten.
Result<std::string> Engine::aside(const std::string& path) {
  return Fail(base::Errorf("%s: %w", path, ErrChangedHere));
}

}  // namespace klq::dc
