// The one door through which tests and benchmarks reach the engine's internals: its state, the
// bookkeeping of placed items, the local tracker and the operations of the push side that no
// other subsystem calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deskclient/engine.h"

namespace klq::dc {

struct EngineSeam {
  // Runs f on the state with the engine's lock held; f may change it.
  template <class F>
  static auto withState(Engine& e, F&& f) {
    auto g = e.lock();
    return f(e.st);
  }
  // Records key as placed at path, as the apply does; the state becomes dirty.
  static void put(Engine& e, const std::string& key, const std::string& path, const Entry& ent) {
    auto g = e.lock();
    e.put(g, key, path, ent);
  }
  static std::optional<placed> where(Engine& e, const std::string& key) { return e.where(key); }
  static bool changed(Engine& e) { return e.changed(); }
  static void prune(nodeMap& nodes) { Engine::prune(nodes); }
  static std::mutex& passLock(Engine& e) { return e.run; }
};

}  // namespace klq::dc
