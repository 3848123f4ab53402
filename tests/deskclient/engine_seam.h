// The one door through which tests and benchmarks reach the engine's internals: its state, the
// bookkeeping of placed items, the local tracker and the operations of the push side that no
// other subsystem calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deskclient/internal.h"

namespace klq::dc {

struct EngineSeam {
  static core& of(Engine& e) { return static_cast<core&>(e); }

  // Runs f on the state with the engine's lock held; f may change it.
  template <class F>
  static auto withState(Engine& e, F&& f) {
    auto g = of(e).lock();
    return f(of(e).st);
  }
  // Records key as placed at path, as the apply does; the state becomes dirty.
  static void put(Engine& e, const std::string& key, const std::string& path, const Entry& ent) {
    auto g = of(e).lock();
    of(e).put(g, key, path, ent);
  }
  static std::optional<placed> where(Engine& e, const std::string& key) { return of(e).where(key); }
  static bool changed(Engine& e) { return of(e).changed(); }
  static void prune(nodeMap& nodes) { core::prune(nodes); }
  static std::mutex& passLock(Engine& e) { return of(e).run; }
  // The longest stretch the last Save held the state lock.
  static std::chrono::nanoseconds saveHeld(Engine& e) {
    auto g = of(e).lock();
    return of(e).saveHeld;
  }

  // --- the push side ---
  // Runs f on the tracker with the engine's lock held.
  template <class F>
  static auto withLoc(Engine& e, F&& f) {
    auto g = of(e).lock();
    return f(of(e).loc);
  }
  static std::vector<std::string> due(Engine& e, bool all) {
    auto g = of(e).lock();
    return of(e).duePaths(g, all);
  }
  static bool clean(Engine& e, const std::string& path, const Local& l) { return of(e).clean(path, l); }
  static std::string freeName(Engine& e, const std::string& path) { return of(e).freeName(path); }
  static void done(Engine& e, const std::string& path) { of(e).done(path); }
  static Error pull(Engine& e, const base::Context& ctx, Report& rep) { return of(e).pull(ctx, rep); }
  static Error push(Engine& e, const base::Context& ctx, Report& rep) { return of(e).push(ctx, rep); }
  static bool rekey(Engine& e) { return of(e).rekey(); }
  static std::function<bool(const std::string&)> busy(Engine& e) { return of(e).busy(); }
};

}  // namespace klq::dc
