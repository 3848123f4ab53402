// Moves and renames: a known item found at another local path is moved on the server with one
// request, never deleted and sent again; and the switch of on-demand items to their node keys.
#include "base/format.h"
#include "deskclient/pushrun.h"

namespace klq::dc {

namespace {

// Rounds of freeing a taken name before a move waits for a later pass.
constexpr int kMoveRounds = 3;

std::string nodeOf(const std::string& key) { return key.substr(key.rfind(':') + 1); }

}  // namespace

Result<bool> pushRun::move(const std::string& key, const std::string& path) {
  auto [dir, name] = split(path);
  auto s = seen.find(path);
  const bool isDir = s != seen.end() && s->second.Dir;
  KLQ_TRY(parentFirst(dir));
  inMove.insert(key);
  struct done {
    std::set<std::string>& set;
    const std::string& key;
    ~done() { set.erase(key); }
  } left{inMove, key};
  for (int round = 0; round < kMoveRounds; round++) {
    auto w = eng.where(key);
    if (!w) return false;
    const std::string old = w->Path;
    std::optional<core::located> from, target;
    bool folderKnown = false, permitted = false;
    {
      auto g = eng.lock();
      const bool may = eng.mayChange(g, key);
      from = eng.locate(g, key);
      if (const std::string* fk = eng.byPath.find(dir)) {
        folderKnown = true;
        target = eng.locate(g, *fk);
        permitted = may && eng.mayAdd(g, *fk);
      }
    }
    // Records the move here: the item and everything known below it now live at path.
    auto record = [&] {
      outdated(path, key);
      eng.moved(key, old, path);
      {
        auto g = eng.lock();
        if (auto it = eng.st.Placed.find(key); it != eng.st.Placed.end() && it->second.Path == path) {
          it->second.Ent.Name = name;
          eng.unsaved = true;
        }
        eng.loc.owed.erase(key);
        // A status text or a kept mark at the old place, or below it, was about what left it: the
        // place is looked at again, which clears what no longer stands there. The deletion step
        // stopped looking at it while the move was under way.
        if (old != path) {
          const std::string below = old + "/";
          auto at = [&](const std::string& p) { return p == old || p.starts_with(below); };
          for (auto& [p, _] : eng.loc.unsent)
            if (at(p)) eng.dueNow(g, p);
          for (auto& [p, _] : eng.st.Keep)
            if (at(p)) eng.dueNow(g, p);
          // So is the folder it left: a deletion of that folder waited for the move.
          if (const std::string up = parentOf(old); !up.empty() && up != dir) eng.dueNow(g, up);
        }
      }
      eng.againIn(path);
      return true;
    };
    if (!folderKnown && addable(dir)) {
      eng.again(dir);  // the new folder is sent first
      return base::Fail(ErrWaiting);
    }
    if (!from) return record();
    if (!permitted || !target || target->root.Key != from->root.Key) return false;

    const std::string serverName = split(from->path).second;
    std::string newName = serverName;
    if (name != split(old).second || Parked(serverName)) newName = name;
    const std::string to = joinPath(target->path, newName);
    if (to == from->path) return record();

    const std::string node = nodeOf(key);
    auto got = eng.API->Rename(ctx, from->root, from->path, to, node);
    if (!got) {
      const Error& err = got.error();
      auto* cf = base::As<Conflict>(err);
      if (cf && cf->Exists) {
        KLQ_TRY_ASSIGN(bool freed, free(cf->Now, key));
        if (freed) continue;
        // Moved to free a name for another item, the local copy is not renamed behind the back
        // of the pass, which looks at its path later: the item is parked instead.
        if (freeing) return base::Fail(ErrWaiting);
        KLQ_TRY(rename(path));
        return base::Fail(ErrRenamed);
      }
      auto* se = base::As<StatusError>(err);
      if (se && se->Code == 400 && isDir) return record();
      if (cf || (se && se->Code == 404)) return base::Fail(ErrWaiting);
      return base::Fail(err);
    }
    if (!*got) return base::Fail(ErrWaiting);
    {
      auto g = eng.lock();
      eng.unlearn(g, from->path, node, true, from->root);
      eng.relocate(g, from->path, to, from->root);
      eng.learn(g, target->path, from->root, **got);
    }
    rep.Sent++;
    return record();
  }
  return base::Fail(ErrWaiting);
}

Error pushRun::rename(const std::string& path) {
  const std::string p2 = eng.freeName(path);
  if (Error err = eng.Disk->Move(path, p2)) return onDisk(err);
  {
    auto g = eng.lock();
    eng.remap(g, path, p2);
    eng.carryIn(g, path, p2);
    eng.loc.dirty[p2] = std::chrono::system_clock::time_point();
    eng.loc.later.erase(p2);
  }
  vacated.push_back(path);
  unsettled = true;
  rep.Waiting = true;
  rep.Conflicts.push_back(p2);
  return {};
}

void pushRun::outdated(const std::string& path, const std::string& key) {
  std::string tmp = eng.displace(path, key);
  if (tmp.empty()) return;
  {
    auto g = eng.lock();
    eng.dueNow(g, tmp);
  }
  gone.push_back(tmp);
}

Result<bool> pushRun::free(const std::optional<Change>& now, const std::string& except) {
  if (!now) return false;
  std::string cand;
  {
    auto g = eng.lock();
    for (auto& [r, _] : eng.st.Roots) {
      std::string k = "n:" + r + ":" + now->Node;
      if (k != except && eng.st.Placed.find(k) != eng.st.Placed.end() && eng.mayChange(g, k)) {
        cand = std::move(k);
        break;
      }
    }
  }
  if (cand.empty()) return false;  // somebody else's item: the caller renames the local one

  // Parks the server item under a temporary name, until the move that follows takes it out: one
  // further up in this pass (names swapped in a ring), one that waits for another, or the
  // deletion of a folder deleted here.
  auto park = [&]() -> Result<bool> {
    std::optional<core::located> at;
    std::string to;
    {
      auto g = eng.lock();
      at = eng.locate(g, cand);
      if (at) to = joinPath(parentOf(at->path), eng.tmpNameLocked(g));
    }
    if (!at) return base::Fail(ErrWaiting);
    const std::string node = nodeOf(cand);
    KLQ_TRY_ASSIGN(auto got, eng.API->Rename(ctx, at->root, at->path, to, node));
    if (got) {
      auto g = eng.lock();
      eng.unlearn(g, at->path, node, true, at->root);
      eng.relocate(g, at->path, to, at->root);
      eng.learn(g, parentOf(at->path), at->root, *got);
    }
    return true;
  };
  if (auto m = moved.find(cand); m != moved.end()) {
    // Its local copy went elsewhere. A temporary name is never synced: it is only for a move
    // that follows, and the apply never brings an item into the folder under it.
    if (inMove.count(cand)) return park();
    // The server moved or renamed it and its copy here has not followed yet: the newer move
    // stands, and the name stays taken.
    if (resent.count(cand) || movedThere(cand)) return false;
    // Otherwise its own move goes first, straight to its new place.
    std::string before;
    {
      auto g = eng.lock();
      if (auto at = eng.locate(g, cand)) before = at->path;
    }
    const std::string to = m->second;
    freeing++;
    auto did = move(cand, to);
    freeing--;
    // It waits for another move (a ring through a folder), or cannot go as a move: parked, its
    // move follows when it can or it is sent from its new place, and until then the apply leaves
    // its local copy where it stands.
    if (!did && base::Is(did.error(), ErrWaiting)) return park();
    if (!did) return base::Fail(did.error());
    if (!*did) return park();
    auto g = eng.lock();
    auto at = eng.locate(g, cand);
    return !at || at->path != before;
  }

  auto w = eng.where(cand);
  if (!w) return false;
  auto there = eng.Disk->Stat(w->Path);
  if (there && there->Key == cand) return false;
  if (!there && !base::Is(there.error(), ErrNotFound)) return false;
  if (movesOutFirst(w->Path, w->Ent)) return park();
  KLQ_TRY(trash(cand));
  return true;
}

bool pushRun::movedThere(const std::string& key) {
  auto g = eng.lock();
  auto pl = eng.st.Placed.find(key);
  if (pl == eng.st.Placed.end()) return false;
  const std::string* up = eng.byPath.find(parentOf(pl->second.Path));
  if (!up) return false;
  auto at = eng.locate(g, key);
  if (!at) return false;
  auto folder = eng.locate(g, *up);
  if (!folder) return true;  // its folder here is gone there, and it is elsewhere
  return folder->root.Key != at->root.Key || joinPath(folder->path, pl->second.Ent.Name) != at->path;
}

bool core::rekey() {
  struct plan {
    std::string old;
    Entry ent;
    std::string path;
  };
  std::vector<plan> plans;
  {
    auto g = lock();
    for (auto& [rk, t] : st.Lazy) {
      auto r = st.Roots.find(rk);
      if (r == st.Roots.end() || r->second.Feed) continue;
      for (auto& [dir, d] : t.Dirs)
        for (auto& kid : d.Kids) {
          if (kid.Node.empty()) continue;
          std::string oldKey = lazyKey(rk, joinPath(dir, kid.Name));
          std::string nodeKey = "n:" + rk + ":" + kid.Node;
          auto pl = st.Placed.find(oldKey);
          if (pl == st.Placed.end() || st.Placed.find(nodeKey) != st.Placed.end()) continue;
          Entry e = pl->second.Ent;
          e.Key = nodeKey;
          plans.push_back({oldKey, std::move(e), pl->second.Path});
        }
    }
  }
  bool left = false;
  for (auto& p : plans) {
    auto l = Disk->Stat(p.path);
    if (!l || l->Key != p.old || l->Dir != p.ent.Dir) {
      left = true;
      continue;
    }
    if ((l->Dir || l->InSync) && Disk->Adopt(p.path, p.ent, *l)) {
      left = true;
      continue;
    }
    auto g = lock();
    forgetLocked(g, p.old);
    put(g, p.ent.Key, p.path, p.ent);
  }
  return left;
}

}  // namespace klq::dc
