// The one door through which tests reach the engine's internals: the local tracker and the
// operations of the push side that no other subsystem calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "deskclient/engine.h"

namespace klq::dc {

struct EngineSeam {
  // Runs f on the tracker with the engine's lock held.
  template <class F>
  static auto withLoc(Engine& e, F&& f) {
    auto g = e.lock();
    return f(e.loc);
  }
  static std::vector<std::string> due(Engine& e, bool all) {
    auto g = e.lock();
    return e.duePaths(g, all);
  }
  static bool clean(Engine& e, const std::string& path, const Local& l) { return e.clean(path, l); }
  static std::string freeName(Engine& e, const std::string& path) { return e.freeName(path); }
  static void done(Engine& e, const std::string& path) { e.done(path); }
  static void again(Engine& e, const std::string& path) { e.again(path); }
  static std::mutex& passLock(Engine& e) { return e.run; }
};

}  // namespace klq::dc
