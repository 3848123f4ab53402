// Local change tracking: the paths that may differ from what the engine knows, their quiet period
// and retry marks, the cheap check for work to do, and the permissions behind the provider's
// delete and rename approvals.
#include <algorithm>

#include "base/text.h"
#include "deskclient/internal.h"
#include "deskclient/names.h"

namespace klq::dc {

namespace {

using clk = std::chrono::system_clock;

// More due paths than this are left to the full pass without a look.
constexpr size_t kDueLimit = 1000;

}  // namespace

void core::Touch(const std::vector<std::string>& paths) {
  auto g = lock();
  auto t = Now();
  for (auto& p : paths) {
    if (p.empty() || transientPath(p)) continue;
    loc.dirty[p] = t;
    loc.later.erase(p);
  }
}

void core::Came(const std::vector<std::string>& paths) {
  Touch(paths);
  auto g = lock();
  for (auto& p : paths)
    if (loc.dirty.count(p)) loc.came.insert(p);
}

bool core::cameIn(const std::string& path) {
  auto g = lock();
  return loc.came.erase(path) > 0;
}

void core::TouchAll() {
  auto g = lock();
  loc.all = true;
}

std::vector<std::string> core::duePaths(const held&, bool all) {
  auto t = Now();
  std::vector<std::string> out;
  for (auto& [path, at] : loc.dirty) {
    if (!st.Giving.empty()) {
      const std::string* folder = byPath.find(parentOf(path));
      if (folder && st.Giving.count(*folder)) continue;
    }
    if (!all) {
      if (t - at < Quiet) continue;
      if (auto r = loc.later.find(path); r != loc.later.end() && t < r->second.at) continue;
    }
    out.push_back(path);
  }
  return out;
}

bool core::Due() {
  std::unique_lock r(run, std::try_to_lock);
  if (!r.owns_lock()) return false;
  std::vector<std::string> list;
  std::set<std::string> came;
  {
    auto g = lock();
    if (!st.Primed || !loc.first.empty()) return false;
    if (loc.all) return true;
    came = loc.came;
    list = duePaths(g, !st.Asked);
    loc.began = Now();
  }
  if (list.size() > kDueLimit) return true;
  for (auto& p : list) {
    auto l = Disk->Stat(p);
    bool fine = false;
    if (l) fine = clean(p, *l) && !(l->Dir && came.count(p));
    else fine = base::Is(l.error(), ErrNotFound) && !At(p);
    if (!fine) return true;
    done(p);
  }
  auto g = lock();
  return !list.empty() && loc.skipped;
}

std::map<std::string, std::string> core::Unsent() {
  auto g = lock();
  return loc.unsent;
}

std::string core::Sending() {
  auto g = lock();
  return loc.sending;
}

bool core::Touched() {
  auto g = lock();
  return loc.all || !loc.dirty.empty();
}

Engine::progress core::SendingNow() {
  auto g = lock();
  return {loc.sending, loc.sendingDone, loc.sendingSize};
}

void core::dueNow(const held&, const std::string& path) {
  loc.dirty.emplace(path, clk::time_point());
}

void core::again(const std::string& path) {
  auto g = lock();
  dueNow(g, path);
}

void core::againIn(const std::string& dir) {
  auto g = lock();
  std::string prefix = dir + "/";
  for (auto& [k, p] : st.Placed)
    if (p.Path.starts_with(prefix)) dueNow(g, p.Path);
}

void core::looked(const held& g, const std::string& path) {
  if (auto d = loc.dirty.find(path); d != loc.dirty.end() && d->second <= loc.began) loc.dirty.erase(d);
  if (auto b = loc.behind.find(path); b != loc.behind.end()) {
    auto old = std::move(b->second);
    loc.behind.erase(b);
    for (auto& p : old) dueNow(g, p);
  }
  loc.later.erase(path);
  if (!loc.dirty.count(path)) loc.came.erase(path);
}

void core::doneLocked(const held& g, const std::string& path) {
  looked(g, path);
  loc.unsent.erase(path);
  if (!loc.deletes.empty())
    if (const std::string* k = byPath.find(path)) loc.deletes.erase(*k);
  if (st.Keep.erase(path)) unsaved = true;
  if (st.Ups.erase(path)) unsaved = true;  // a session left by an upload that no longer matters
}

void core::done(const std::string& path) {
  auto g = lock();
  doneLocked(g, path);
}

void core::stays(const std::string& path, const std::string& text) {
  auto g = lock();
  looked(g, path);
  loc.unsent[path] = text;
}

bool core::clean(const std::string& path, const Local& l) {
  auto g = lock();
  return cleanLocked(g, path, l);
}

bool core::cleanLocked(const held&, const std::string& path, const Local& l) {
  const std::string* k = byPath.find(path);
  if (!k) return false;
  auto it = st.Placed.find(*k);
  if (it == st.Placed.end()) return false;
  if (!l.Ours || l.Key != *k) return false;
  if (!l.Dir && !l.InSync) return false;
  if (lastName(path) != lastName(it->second.Path)) return false;
  return l.Dir == it->second.Ent.Dir;
}

std::optional<Root> core::rootOf(const held&, const std::string& key) {
  auto kp = readKey(key);
  if (!kp || kp->root.empty()) return std::nullopt;
  auto r = st.Roots.find(kp->root);
  if (r == st.Roots.end()) return std::nullopt;
  return r->second;
}

bool core::mayAdd(const held& g, const std::string& key) {
  auto r = rootOf(g, key);
  return r && r->canWrite();
}

bool core::mayChange(const held& g, const std::string& key) { return key.starts_with("n:") && mayAdd(g, key); }

bool core::Allow(const Departure& d) {
  auto g = lock();
  auto it = st.Placed.find(d.key);
  if (it == st.Placed.end() || !base::EqualFold(it->second.Path, d.path)) return true;
  if (!mayChange(g, d.key)) return false;
  bool dir = it->second.Ent.Dir;
  if (d.inside && d.target.empty()) return true;
  if (d.inside) {
    const std::string* k = nullptr;
    for (std::string p = parentOf(d.target); !p.empty() && p != "."; p = parentOf(p))
      if ((k = byPath.find(p))) break;
    if (!k || !mayAdd(g, *k)) return false;
    auto a = rootOf(g, d.key), b = rootOf(g, *k);
    if (a && b && a->Key == b->Key) return true;
    return d.local && !dir;
  }
  if (d.recycle) return true;
  return d.local && !dir;
}

}  // namespace klq::dc
