// The apply: make the folder hold the wanted tree; and the records of placed items.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "deskclient/internal.h"
#include "deskclient/names.h"

namespace klq::dc {

namespace {

int depthOf(std::string_view path) { return int(std::count(path.begin(), path.end(), '/')); }

// Adds the upper-cased folders above path to set.
void ancestors(std::string_view path, std::unordered_set<std::string>& set) {
  for (auto s = path.rfind('/'); s != std::string_view::npos; s = path.rfind('/', s - 1)) {
    if (!set.insert(base::FoldKey(path.substr(0, s))).second) break;
    if (s == 0) break;
  }
}

}  // namespace

void core::skip() {
  auto l = lock();
  loc.skipped = true;
}

void core::apply(const Context& ctx, Report& rep) {
  struct unwanted {
    std::string key;
    int depth;
  };
  levels lv;
  std::vector<unwanted> dirs;
  std::vector<std::string> files;
  {
    auto l = lock();
    auto [g, seen] = goals(l);
    lv = std::move(g);
    for (auto& [k, p] : st.Placed) {
      if (seen.count(k)) continue;
      if (p.Ent.Dir) dirs.push_back({k, depthOf(p.Path)});
      else files.push_back(k);
    }
  }
  {
    auto l = lock();
    loc.skipped = false;
  }
  auto isBusy = busy();
  auto holdsKept = keptBelow();

  auto drop = [&](const std::string& key) {
    auto w = where(key);
    if (!w) return;
    if (isBusy(w->Path)) return skip();
    if (Error err = remove(key)) rep.fail(w->Path, err);
    else rep.Changed++;
  };

  for (auto& k : files) {
    if (ctx.Done()) return;
    drop(k);
  }

  for (auto& level : lv) {
    std::map<std::string, std::vector<Entry>> gather;  // parent path -> entries to create
    for (auto& g : level) {
      if (ctx.Done()) return;
      const std::string& key = g.ent.Key;
      std::string parent;
      if (!g.parent.empty()) {
        auto pw = where(g.parent);
        if (!pw) continue;
        parent = pw->Path;
      }
      std::string target = joinPath(parent, g.ent.Name);
      auto cur = where(key);
      if (cur ? isBusy(cur->Path) : (isBusy(target) || holdsKept(target))) {
        // An item at its place with nothing to change leaves nothing out.
        if (cur && cur->Path == target && cur->Ent.Dir == g.ent.Dir &&
            (g.ent.Dir || (cur->Ent.version() == g.ent.version() && cur->Ent.Write == g.ent.Write)))
          continue;
        // A folder that stands there as this very item already (a pass that stopped before its
        // save) only wants its record, which leaves what is below it as it is.
        if (!cur && g.ent.Dir)
          if (auto at = Disk->Stat(target); at && at->Dir && at->Ours && at->Key == key) {
            auto l = lock();
            put(l, key, target, g.ent);
            continue;
          }
        skip();
        continue;
      }
      if (cur && cur->Ent.Dir != g.ent.Dir) {
        if (Error err = remove(key)) {
          rep.fail(cur->Path, err);
          continue;
        }
        cur.reset();
      }
      if (!cur) {
        gather[parent].push_back(g.ent);
        continue;
      }
      // Parked on the server by the push for a move that has not followed: the local copy stays
      // where it is, and the push sends that move. Under the temporary name, which is never synced,
      // what the user writes there would never be sent.
      if (cur->Path != target && Parked(g.ent.Name) &&
          !Parked(lastName(cur->Path))) {
        auto here = Disk->Key(cur->Path);
        auto l = lock();
        if (here && *here == key) loc.owed[key] = cur->Path;
        dueNow(l, cur->Path);
        loc.skipped = true;
        continue;
      }
      if (cur->Path != target) {
        if (isBusy(target) || (base::FoldKey(cur->Path) != base::FoldKey(target) && holdsKept(target))) {
          skip();
          continue;
        }
        // What the folder holds decides, not the records alone: after a pass that stopped before
        // its save, the item may stand at its target already, or at a temporary name.
        bool there = false;
        if (base::FoldKey(cur->Path) != base::FoldKey(target)) {
          auto v = vacate(target, key, g.ent.Dir);
          if (!v) {
            rep.fail(cur->Path, v.error());
            continue;
          }
          there = *v;
        }
        cur = where(key);
        if (!cur) {
          gather[parent].push_back(g.ent);
          continue;
        }
        Error err;
        if (!there) {
          auto from = seek(key, cur->Path);
          if (!from) {
            rep.fail(cur->Path, from.error());
            continue;
          }
          err = *from ? Disk->Move(**from, target) : ErrNotFound;
          // Not found may name the target's folder, missing here: the item stays on record
          // where it stands, to be moved once its folder is back.
          if (err && *from && base::Is(err, ErrNotFound))
            if (auto k = Disk->Key(**from); k && *k == key) {
              rep.fail(cur->Path, err);
              continue;
            }
        }
        if (err && base::Is(err, ErrNotFound)) {
          forgetTree(key);
          gather[parent].push_back(g.ent);
          continue;
        }
        if (err) {
          rep.fail(cur->Path, err);
          continue;
        }
        carried(key, cur->Path, target);
        rep.Changed++;
        {
          // The record follows the item's new name.
          auto l = lock();
          if (auto it = st.Placed.find(key); it != st.Placed.end() && it->second.Path == target) {
            it->second.Ent.Name = g.ent.Name;
            unsaved = true;
          }
        }
        cur = where(key);
        if (!cur) continue;
      }
      if (g.ent.Dir) continue;
      if (cur->Ent.version() == g.ent.version()) {
        if (cur->Ent.Write == g.ent.Write) continue;
        Error err = Disk->SetWrite(target, g.ent.Write);
        if (err) {
          if (!base::Is(err, ErrNotFound)) rep.fail(target, err);
          continue;
        }
        auto l = lock();
        Entry e = cur->Ent;
        e.Write = g.ent.Write;
        put(l, key, target, e);
        continue;
      }
      Error err = Disk->Update(target, g.ent);
      if (!err) {
        {
          auto l = lock();
          put(l, key, target, g.ent);
        }
        rep.Changed++;
        rep.Placed.push_back(target);
        continue;
      }
      if (base::Is(err, ErrChangedHere)) {
        auto a = aside(target);
        if (!a) {
          rep.fail(target, a.error());
          continue;
        }
        forget(key);
        gather[parent].push_back(g.ent);
        continue;
      }
      if (base::Is(err, ErrNotFound)) {
        forget(key);
        gather[parent].push_back(g.ent);
        continue;
      }
      rep.fail(target, err);
    }
    for (auto& [dir, ents] : gather) {
      if (ctx.Done()) return;
      create(dir, ents, rep);
    }
  }

  if (dirs.empty()) return;
  std::unordered_set<std::string> kept;
  {
    auto l = lock();
    std::unordered_set<std::string> gone;
    for (auto& d : dirs) gone.insert(d.key);
    for (auto& [k, p] : st.Placed)
      if (!gone.count(k)) ancestors(p.Path, kept);
  }
  // A folder parked under a temporary name to free its path that has to stay (what it holds is
  // not free to go yet) comes back into view beside that path: under the temporary name nothing
  // would sync what it holds.
  auto stays = [&](const placed& w, const std::string& key) {
    std::string home = homeOf(w.Path, w.Ent);
    if (home.empty()) return ancestors(w.Path, kept);
    std::string to = freeName(home);
    if (Error err = Disk->Move(w.Path, to)) {
      rep.fail(w.Path, err);
      return ancestors(w.Path, kept);
    }
    carried(key, w.Path, to);
    ancestors(to, kept);
  };
  std::stable_sort(dirs.begin(), dirs.end(), [](auto& a, auto& b) { return a.depth > b.depth; });
  for (auto& d : dirs) {
    if (ctx.Done()) return;
    auto w = where(d.key);
    if (!w) continue;
    if (kept.count(base::FoldKey(w->Path))) {
      skip();
      stays(*w, d.key);
      continue;
    }
    drop(d.key);
    if (auto still = where(d.key)) stays(*still, d.key);
  }
}

std::string core::homeOf(const std::string& path, const Entry& ent) {
  if (path.find('/') != std::string::npos || !Parked(path)) return {};
  auto l = lock();
  if (auto p = parkedFrom.find(path); p != parkedFrom.end()) return p->second;
  // Parked by a run before the last start: the top of its section.
  if (auto k = readKey(ent.Key); k && !k->root.empty())
    if (auto top = st.Placed.find("r:" + k->root); top != st.Placed.end()) return joinPath(top->second.Path, ent.Name);
  return {};
}

void core::create(const std::string& dir, const std::vector<Entry>& ents, Report& rep) {
  std::vector<Entry> batch;
  std::vector<std::string> targets;
  auto placedAt = [&](const Entry& ent, const std::string& target) {
    {
      auto l = lock();
      put(l, ent.Key, target, ent);
    }
    rep.Changed++;
    rep.Placed.push_back(target);
  };
  for (const Entry& ent : ents) {
    std::string target = joinPath(dir, ent.Name);
    auto there = vacate(target, ent.Key, ent.Dir);
    if (!there) {
      rep.fail(target, there.error());
      continue;
    }
    if (*there) {
      // A placeholder of this very item, of its kind, is there already (a pass that stopped
      // before its save).
      Error err = ent.Dir ? Error() : Disk->Update(target, ent);
      if (!err) {
        placedAt(ent, target);
        continue;
      }
      if (base::Is(err, ErrChangedHere)) {
        if (auto a = aside(target); !a) err = a.error();
        else err = {};
      } else if (base::Is(err, ErrNotFound)) {
        err = {};
      }
      if (err) {
        rep.fail(target, err);
        continue;
      }
    }
    batch.push_back(ent);
    targets.push_back(std::move(target));
  }
  if (batch.empty()) return;
  auto errs = Disk->Create(dir, batch);
  for (size_t i = 0; i < batch.size(); i++) {
    if (i >= errs.size()) {
      rep.fail(targets[i], base::New("no result for the placeholder"));
      continue;
    }
    if (errs[i]) {
      rep.fail(targets[i], errs[i]);
      continue;
    }
    placedAt(batch[i], targets[i]);
  }
}

Result<bool> core::vacate(const std::string& target, const std::string& key, bool dir) {
  auto at = Disk->Stat(target);
  if (!at && !base::Is(at.error(), ErrNotFound)) return Fail(at.error());
  // Another item's record at target that the folder does not show there is out of date (a pass
  // stopped before its save): it gives the path up.
  displace(target, key);
  std::string other, otherPath, tmpName;
  {
    auto l = lock();
    if (!at) return false;
    if (at->Key == key && at->Dir == dir) return true;
    if (at->Key != key && !at->Key.empty()) {
      if (auto p = st.Placed.find(at->Key); p != st.Placed.end()) {
        other = at->Key;
        otherPath = p->second.Path;
        tmpName = tmpNameLocked(l);
      }
    }
  }
  if (!other.empty()) {
    // Another placed item stands there: it waits at a temporary name for its own turn.
    Error err = Disk->Move(target, tmpName);
    if (err && base::Is(err, ErrNotFound)) return false;
    KLQ_TRY(err);
    carried(other, otherPath, tmpName);
    auto l = lock();
    parkedFrom[tmpName] = otherPath;
    return false;
  }
  if (!at->Key.empty()) {
    // A placeholder the engine does not know, or of this item but of the other kind.
    Error err = Disk->Remove(target);
    if (!err || base::Is(err, ErrNotFound)) return false;
  }
  KLQ_TRY(aside(target));
  return false;
}

Result<std::optional<std::string>> core::seek(const std::string& key, const std::string& path) {
  auto k = Disk->Key(path);
  // A plain local item there is the item as changed here, which the caller keeps safe.
  if (k && (*k == key || k->empty())) return path;
  if (!k && !base::Is(k.error(), ErrNotFound)) return Fail(k.error());
  KLQ_TRY_ASSIGN(auto names, Disk->List(""));
  for (auto& n : names) {
    if (n == path || !Parked(n)) continue;
    if (auto t = Disk->Key(n); t && *t == key) return n;
  }
  return std::optional<std::string>();
}

std::string core::tmpNameLocked(const held&) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  return base::Sprintf("~klq-%d-%d", ns, ++tmpNames);
}

std::string core::displace(const std::string& path, const std::string& key) {
  auto k = At(path);
  if (!k || *k == key) return {};
  if (auto here = Disk->Key(path); here && *here == *k) return {};
  auto w = where(*k);
  if (!w) return {};
  // Records below it that the folder shows at their place belong to the item that stands at path
  // now (they were recorded there while the out-of-date record still held the path): they stay.
  std::vector<std::pair<std::string, std::string>> below, stay;  // key, path
  if (w->Ent.Dir) {
    auto l = lock();
    const std::string prefix = w->Path + "/";
    for (auto& [ck, p] : st.Placed)
      if (p.Path.starts_with(prefix)) below.emplace_back(ck, p.Path);
  }
  for (auto& [ck, p] : below)
    if (auto d = Disk->Key(p); d && *d == ck) stay.emplace_back(ck, p);
  std::string tmp;
  {
    auto l = lock();
    tmp = tmpNameLocked(l);
  }
  moved(*k, w->Path, tmp);
  for (auto& [ck, p] : stay) {
    // One inside another that stays came back with it.
    auto now = where(ck);
    if (now && now->Path != p) moved(ck, now->Path, p);
  }
  return tmp;
}

Error core::remove(const std::string& key) {
  auto w = where(key);
  if (!w) return {};
  // An item the folder holds nowhere counts as removed.
  KLQ_TRY_ASSIGN(auto at, seek(key, w->Path));
  Error err = at ? Disk->Remove(*at) : Error();
  // What is left of an item parked under a temporary name would never be synced there: it goes
  // back beside where the item stood, to be sent from there.
  std::string home = err ? homeOf(*at, w->Ent) : std::string();
  if (err && (base::Is(err, ErrChangedHere) || (base::Is(err, ErrOwnFiles) && !home.empty()))) {
    KLQ_TRY(aside(*at, home));
    err = {};
  }
  if (err && !base::Is(err, ErrNotFound) && !base::Is(err, ErrOwnFiles)) return err;
  auto l = lock();
  forgetLocked(l, key);
  // A folder that stays for what it holds of this computer's is the user's own folder now: the
  // push side looks at it, so that it reaches the server even when nothing below it is sent.
  if (err && !transientPath(*at)) dueNow(l, *at);
  return {};
}

std::optional<placed> core::where(const std::string& key) {
  auto l = lock();
  auto it = st.Placed.find(key);
  if (it == st.Placed.end()) return std::nullopt;
  return it->second;
}

void core::put(const held&, const std::string& key, const std::string& path, const Entry& ent) {
  auto it = st.Placed.find(key);
  if (it != st.Placed.end()) {
    byPath.erase(it->second.Path, key);
    it->second.Path = path;
    it->second.Ent = ent;
  } else {
    it = st.Placed.emplace(key, placed{path, ent}).first;
  }
  byPath.assign(&*it);
  unsaved = true;
}

void core::forgetLocked(const held&, const std::string& key) {
  auto it = st.Placed.find(key);
  if (it == st.Placed.end()) return;
  byPath.erase(it->second.Path, key);
  st.Placed.erase(it);
  unsaved = true;
}

void core::forget(const std::string& key) {
  auto l = lock();
  forgetLocked(l, key);
}

void core::forgetTree(const std::string& key) {
  auto l = lock();
  auto it = st.Placed.find(key);
  if (it == st.Placed.end()) return;
  std::vector<std::string> keys{key};
  if (it->second.Ent.Dir) {
    std::string prefix = it->second.Path + "/";
    for (auto& [k, p] : st.Placed)
      if (p.Path.starts_with(prefix)) keys.push_back(k);
  }
  for (auto& k : keys) forgetLocked(l, k);
}

void core::movedLocked(const held&, const std::string& key, const std::string& from, const std::string& to) {
  auto it = st.Placed.find(key);
  if (it == st.Placed.end()) return;
  std::vector<pathIndex::item*> moving{&*it};
  if (it->second.Ent.Dir) {
    std::string prefix = from + "/";
    for (auto& kv : st.Placed)
      if (&kv != &*it && kv.second.Path.starts_with(prefix)) moving.push_back(&kv);
  }
  for (auto* m : moving) byPath.erase(m->second.Path, m->first);
  it->second.Path = to;
  for (size_t i = 1; i < moving.size(); i++) moving[i]->second.Path = to + moving[i]->second.Path.substr(from.size());
  for (auto* m : moving) byPath.assign(m);
  unsaved = true;
}

void core::moved(const std::string& key, const std::string& from, const std::string& to) {
  auto l = lock();
  movedLocked(l, key, from, to);
}

void core::carried(const std::string& key, const std::string& from, const std::string& to) {
  auto l = lock();
  movedLocked(l, key, from, to);
  parkedFrom.erase(from);
  if (from != to) remap(l, from, to);
}

std::vector<std::string> core::Paths() {
  std::vector<std::string> out;
  {
    auto l = lock();
    for (auto& [_, p] : st.Placed)
      if (!p.Ent.Dir) out.push_back(p.Path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int core::Wipe() {
  std::lock_guard r(run);
  struct item {
    std::string key;
    bool dir;
    int depth;
  };
  std::vector<item> items;
  {
    auto l = lock();
    for (auto& [k, p] : st.Placed) items.push_back({k, p.Ent.Dir, depthOf(p.Path)});
  }
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) {
    if (a.dir != b.dir) return !a.dir;
    return a.depth > b.depth;
  });
  int left = 0;
  for (auto& it : items)
    if (remove(it.key)) left++;
  if (Error err = Save()) base::Logf("wipe: state: %v", err);
  return left;
}

}  // namespace klq::dc
