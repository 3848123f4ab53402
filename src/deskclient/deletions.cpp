// Deletions, the first-run question and files kept on this computer only: what the engine never
// does on its own. A local deletion reaches the server's trash only once it is known to be one
// (not the old half of a move), destroys no server content never seen here, and stays within the
// many-deletions guard.
#include <algorithm>

#include "deskclient/pushrun.h"
#include "tr/tr.h"

namespace klq::dc {

namespace {

using namespace std::chrono_literals;

constexpr auto kDeletionWindow = 10min;
constexpr int kDeletionLimit = 20;
constexpr int kMaxDepth = 10000;

}  // namespace

bool pushRun::askFirst() {
  std::vector<std::string> ask;
  for (auto& [path, l] : seen) {
    if (ctx.Done()) return true;
    if (l.Dir) continue;
    if (!l.Key.empty() && l.InSync)
      if (auto m = moved.find(l.Key); m != moved.end() && m->second == path) continue;
    if (addable(parentOf(path)) && !sameAsPlaced(path, l)) ask.push_back(path);
  }
  auto g = eng.lock();
  if (!ask.empty()) {
    std::sort(ask.begin(), ask.end());
    for (auto& p : ask) eng.loc.unsent[p] = tr::T(kYourCall);
    eng.loc.first = std::move(ask);
    return true;
  }
  eng.st.Asked = true;
  eng.unsaved = true;
  return false;
}

std::pair<std::vector<std::string>, std::function<void(bool)>> core::FirstFiles() {
  std::vector<std::string> paths;
  {
    auto g = lock();
    paths = loc.first;
  }
  return {paths, [this, paths](bool send) { answerFirst(paths, send); }};
}

void core::answerFirst(const std::vector<std::string>& paths, bool send) {
  auto g = lock();
  if (loc.first.empty()) return;
  for (auto& p : paths) {
    if (send) {
      loc.dirty[p] = std::chrono::system_clock::time_point();
      loc.unsent.erase(p);
    } else {
      st.Keep[p] = true;
      loc.unsent[p] = tr::T(kKeptHere);
    }
  }
  loc.first.clear();
  st.Asked = true;
  unsaved = true;
}

int core::Kept() {
  auto g = lock();
  return int(st.Keep.size());
}

void core::SendKept() {
  auto g = lock();
  for (auto& [p, _] : st.Keep) loc.dirty[p] = std::chrono::system_clock::time_point();
  if (!st.Keep.empty()) unsaved = true;
  st.Keep.clear();
}

int core::recentFiles(const held&) {
  const int64_t cutoff = now() - std::chrono::duration_cast<std::chrono::seconds>(kDeletionWindow).count();
  int64_t sum = 0;
  auto old = std::erase_if(st.Trashed, [&](const trashed& t) { return t.At <= cutoff; });
  if (old) unsaved = true;
  for (auto& t : st.Trashed) sum += t.Files;
  return int(std::min<int64_t>(sum, kDeletionLimit + 1));
}

int core::filesOf(const held&, const std::string& key) {
  auto it = st.Placed.find(key);
  if (it == st.Placed.end()) return 0;
  if (!it->second.Ent.Dir) return 1;
  std::string below = it->second.Path + "/";
  int n = 0;
  for (auto& [_, p] : st.Placed)
    if (!p.Ent.Dir && p.Path.starts_with(below)) n++;
  return n;
}

Error pushRun::deletions() {
  std::vector<std::string> cands = gone;
  for (auto& k : resent)
    if (auto w = eng.where(k)) cands.push_back(w->Path);

  // The key to delete for each candidate: the highest known folder above it that is missing too.
  std::map<std::string, bool> missing;  // folder path -> Stat says it is not there
  auto isMissing = [&](const std::string& p) {
    auto m = missing.find(p);
    if (m != missing.end()) return m->second;
    auto s = eng.Disk->Stat(p);
    bool gone = !s && base::Is(s.error(), ErrNotFound);
    if (!s && !gone) unsettled = true;  // cannot tell: nothing is deleted
    missing[p] = gone;
    return gone;
  };
  // A conflict copy this pass moved to a path that its look had found empty: the copy is due, and
  // its mark stays.
  auto madeHere = [&](const std::string& p) {
    return std::find(rep.Conflicts.begin(), rep.Conflicts.end(), p) != rep.Conflicts.end();
  };
  std::set<std::string> keys;
  std::vector<std::pair<std::string, std::string>> keyOf;  // candidate path -> the key it deletes
  for (auto& p : cands) {
    auto k = eng.At(p);
    if (!k) {
      if (!madeHere(p)) eng.done(p);
      continue;
    }
    std::string key = *k;
    for (std::string up = parentOf(p); !up.empty(); up = parentOf(up))
      if (auto pk = eng.At(up); pk && isMissing(up)) key = *pk;
    keys.insert(key);
    keyOf.emplace_back(p, key);
  }

  std::map<std::string, std::string> moving;  // key -> where the item stands now
  std::set<std::string> kept;
  for (auto& key : keys) {
    auto w = eng.where(key);
    if (!w) continue;
    // The folder may hold the item still: back at its path, or at a temporary name where an apply
    // that stopped before its save left it. That is no deletion; the apply puts it in its place.
    auto there = eng.seek(key, w->Path);
    if (!there) {
      unsettled = true;
      continue;
    }
    if (*there) {
      kept.insert(key);
      continue;
    }
    bool may = false;
    {
      auto g = eng.lock();
      may = eng.mayChange(g, key);
    }
    if (!may) {
      eng.forgetTree(key);  // never deleted there; the apply puts it back
      continue;
    }
    if (unsettled) {
      rep.Waiting = true;
    } else if (auto at = unsentMove(w->Path, w->Ent); at || (at = elsewhere(key))) {
      moving.emplace(key, *at);
      rep.Waiting = true;
    }
  }
  if (!moving.empty() || !kept.empty()) {
    // The old place of an item found elsewhere is not looked at again on its own: its deletion
    // follows only once the item has been sent from its new place (or a full look finds it
    // gone), never because the new place was not looked at in a later pass. While the new place
    // waits for the retry of a failed send, the old place waits as long, and both are looked at
    // again together: once the item has gone from its new place as well, it is a deletion. What a
    // failed send noted at the old place is about the item, which says it at its new place, also
    // when the move never reaches the server and the item is sent anew from there; a choice to
    // keep it here stays until the user's answer, which looks at the old place again.
    auto g = eng.lock();
    for (auto& [p, key] : keyOf) {
      auto m = moving.find(key);
      if (m == moving.end()) {
        if (kept.count(key)) eng.looked(g, p);
        continue;
      }
      eng.loc.unsent.erase(p);
      if (auto r = eng.loc.later.find(m->second); r != eng.loc.later.end()) {
        retry wait = r->second;
        wait.hold = false;
        eng.loc.later[p] = wait;
        continue;
      }
      eng.looked(g, p);
      // A new place kept on this computer has no retry that would bring the old place back: it
      // comes back when the kept file is looked at next.
      if (eng.st.Keep.count(m->second)) eng.loc.behind[m->second].insert(p);
    }
  }
  for (auto& k : kept) keys.erase(k);
  if (unsettled || rep.Waiting) return {};

  {
    auto g = eng.lock();
    int sum = 0;
    std::vector<std::string> asking;
    for (auto& k : keys) {
      if (eng.st.Placed.find(k) == eng.st.Placed.end() || !eng.mayChange(g, k)) continue;
      if (auto d = eng.loc.deletes.find(k); d != eng.loc.deletes.end() && d->second) continue;
      sum += eng.filesOf(g, k);
      asking.push_back(k);
    }
    sum += eng.recentFiles(g);
    if (sum > kDeletionLimit)
      for (auto& k : asking) eng.loc.deletes[k] = false;
  }

  for (auto& k : keys) {
    auto w = eng.where(k);
    if (!w) continue;
    std::optional<bool> answer;
    {
      auto g = eng.lock();
      if (auto d = eng.loc.deletes.find(k); d != eng.loc.deletes.end()) answer = d->second;
    }
    if (!answer || *answer) {
      KLQ_TRY(settle(w->Path, trash(k)));
      continue;
    }
    // Waits for the user: not looked at again until the answer comes. What a file that is gone
    // here was waiting to send went with it; nothing brings its path back once the answer (or a
    // move of the folder on the server) settles the deletion, so its status goes now. A choice to
    // keep a file here stays: the file may come back from the recycle bin before the answer.
    auto g = eng.lock();
    auto waits = [&](const std::string& p) KLQ_REQUIRES(eng.mu) {
      eng.looked(g, p);
      if (!seen.count(p) && !eng.st.Keep.count(p)) eng.loc.unsent.erase(p);
    };
    waits(w->Path);
    std::string below = w->Path + "/";
    for (auto& p : cands)
      if (p.starts_with(below)) waits(p);
  }
  for (auto& p : cands)
    if (!eng.At(p) && !madeHere(p)) eng.done(p);
  return {};
}

const std::vector<pushRun::waiter>& pushRun::retrying() {
  if (waiters) return *waiters;
  std::set<std::string> paths;
  {
    auto g = eng.lock();
    for (auto& [p, _] : eng.loc.later)
      if (!seen.count(p)) paths.insert(p);
    for (auto& [p, _] : eng.loc.unsent)
      if (!seen.count(p)) paths.insert(p);
  }
  waiters.emplace();
  for (auto& p : paths)
    if (auto l = eng.Disk->Stat(p); l && !l->Key.empty()) waiters->push_back({p, l->Key});
  return *waiters;
}

std::optional<std::string> pushRun::elsewhere(const std::string& key) {
  // The new place of a move whose request failed is among the paths that wait for a retry.
  for (auto& w : retrying())
    if (w.key == key) return w.path;
  return std::nullopt;
}

std::optional<std::string> pushRun::unsentMove(const std::string& path, const Entry& ent) {
  if (ent.Dir) return movesOutFirst(path, ent);
  auto m = moved.find(ent.Key);
  if (m == moved.end() || resent.count(ent.Key)) return std::nullopt;
  return m->second;
}

Error pushRun::trash(const std::string& key) {
  auto w = eng.where(key);
  if (!w) return {};
  std::optional<core::located> at;
  bool confirmed = false, hidden = false;
  int size = 0;
  {
    auto g = eng.lock();
    auto& L = eng.loc;
    auto d = L.deletes.find(key);
    confirmed = d != L.deletes.end() && d->second;
    size = eng.filesOf(g, key);
    if (!confirmed && size + eng.recentFiles(g) > kDeletionLimit) {
      L.deletes[key] = false;
      return ErrWaiting;
    }
    at = eng.locate(g, key);
    // A folder's server copy is judged by the tree the last pull brought; when this pass could not
    // read it, what the server holds below may be new.
    if (at && w->Ent.Dir && eng.unpulled.count(at->root.Key)) return ErrWaiting;
    if (at) hidden = changedThere(key, w->Ent, at->root) || (w->Ent.Dir && eng.unseen(g, key, at->root));
  }
  // Once the item is forgotten here: what waited below its place, kept or not sent, went with the
  // local item, whether the server's copy goes or comes back.
  auto forgotten = [&] {
    eng.forgetTree(key);
    auto s = eng.Disk->Stat(w->Path);
    if (s || !base::Is(s.error(), ErrNotFound)) return;
    auto g = eng.lock();
    std::vector<std::string> paths{w->Path};
    const std::string below = w->Path + "/";
    for (auto& [p, _] : eng.loc.unsent)
      if (p.starts_with(below)) paths.push_back(p);
    for (auto& [p, _] : eng.st.Keep)
      if (p.starts_with(below)) paths.push_back(p);
    for (auto& p : paths) eng.doneLocked(g, p);
  };
  if (hidden) {
    // The server's copy is not what the user had here, or holds what the user never had here:
    // it comes back instead, and a yes given for this deletion is spent.
    {
      auto g = eng.lock();
      eng.loc.deletes.erase(key);
    }
    forgotten();
    return {};
  }
  const std::string node = key.substr(key.rfind(':') + 1);
  bool notThere = false;
  if (at) {
    if (Error err = eng.API->Trash(ctx, at->root, at->path, node, w->Ent.Hash.str())) {
      if (base::As<Conflict>(err)) {
        {
          auto g = eng.lock();
          eng.loc.deletes.erase(key);
        }
        forgotten();  // changed there since: the server's version comes back
        return {};
      }
      auto* se = base::As<StatusError>(err);
      if (!se || se->Code != 404) return err;
      notThere = true;
    }
  }
  {
    auto g = eng.lock();
    // A 404 says that nothing is at that path now, not that the item is gone: another device may
    // have moved it, or the folder above it. A feed tells of a deletion by itself, so its node
    // stays until the feed says otherwise; a moved item is then placed again where it went.
    if (at && !(notThere && at->root.Feed)) eng.unlearn(g, at->path, node, false, at->root);
    eng.loc.deletes.erase(key);
    if (!confirmed && size > 0) {
      eng.st.Trashed.push_back(trashed{eng.now(), size});
      eng.unsaved = true;
    }
  }
  forgotten();
  rep.Sent++;
  return {};
}

bool pushRun::changedThere(const std::string& key, const Entry& ent, const Root& root) {
  const std::string id = key.substr(key.rfind(':') + 1);
  auto other = [&](const Change& c) { return c.Dir != ent.Dir || (!ent.Dir && c.Hash != ent.Hash); };
  if (root.Feed) {
    auto f = eng.st.Feeds.find(root.Key);
    if (f == eng.st.Feeds.end()) return false;
    auto n = f->second.Nodes.find(id);
    return n != f->second.Nodes.end() && other(n->second);
  }
  if (!key.starts_with("n:")) return false;
  if (auto t = eng.st.Lazy.find(root.Key); t != eng.st.Lazy.end())
    for (auto& [_, d] : t->second.Dirs)
      for (auto& kid : d.Kids)
        if (kid.Node == id) return other(kid);
  return false;
}

bool core::unseen(const held&, const std::string& key, const Root& root) {
  if (!root.Feed) return false;
  auto f = st.Feeds.find(root.Key);
  if (f == st.Feeds.end()) return false;
  const std::string id = key.substr(key.rfind(':') + 1);
  const std::string prefix = "n:" + root.Key + ":";
  // What the server holds below the folder and this computer holds elsewhere (moved in there
  // by another device while its place here was busy) was not deleted here either.
  std::string here;
  if (auto self = st.Placed.find(key); self != st.Placed.end()) here = self->second.Path + "/";
  const nodeMap& nodes = f->second.Nodes;
  for (auto& [nid, c] : nodes) {
    bool below = false;
    std::string p = c.Parent;
    for (int steps = 0; steps < kMaxDepth && !p.empty(); steps++) {
      if (p == id) {
        below = true;
        break;
      }
      auto n = nodes.find(p);
      if (n == nodes.end()) break;
      p = n->second.Parent;
    }
    if (!below) continue;
    auto pl = st.Placed.find(prefix + nid);
    if (pl == st.Placed.end()) return true;
    if (!here.empty() && !pl->second.Path.starts_with(here)) return true;
    if (!c.Dir && pl->second.Ent.Hash != c.Hash) return true;
  }
  return false;
}

std::tuple<std::vector<std::string>, int, std::function<void(bool)>> core::Deletions() {
  std::vector<std::string> names, keys;
  int files = 0;
  {
    auto g = lock();
    for (auto& [k, confirmed] : loc.deletes) {
      if (confirmed) continue;
      auto pl = st.Placed.find(k);
      if (pl == st.Placed.end()) continue;
      names.push_back(Parked(pl->second.Path) ? pl->second.Ent.Name : pl->second.Path);
      keys.push_back(k);
      files += filesOf(g, k);
    }
  }
  std::sort(names.begin(), names.end());
  return {names, files, [this, keys](bool del) { answerDeletions(keys, del); }};
}

void core::answerDeletions(const std::vector<std::string>& keys, bool del) {
  std::vector<std::string> back;
  {
    auto g = lock();
    for (auto& k : keys) {
      auto d = loc.deletes.find(k);
      if (d == loc.deletes.end() || d->second) continue;
      auto pl = st.Placed.find(k);
      if (pl == st.Placed.end()) {
        loc.deletes.erase(d);
        continue;
      }
      if (del) {
        d->second = true;
        loc.dirty[pl->second.Path] = std::chrono::system_clock::time_point();
        loc.later.erase(pl->second.Path);
      } else {
        loc.deletes.erase(d);
        back.push_back(k);
        // The server's items come back in place of what was deleted here, and what waited
        // there to be sent went with the deletion.
        const std::string at = pl->second.Path, below = at + "/";
        std::vector<std::string> paths;
        for (auto& [p, _] : loc.unsent)
          if (p == at || p.starts_with(below)) paths.push_back(p);
        for (auto& p : paths) {
          loc.unsent.erase(p);
          loc.later.erase(p);
        }
      }
    }
  }
  for (auto& k : back) comeBack(k);
}

void core::comeBack(const std::string& key) {
  std::vector<std::pair<std::string, placed>> tree;  // the item and what is below it, parents first
  {
    auto g = lock();
    auto it = st.Placed.find(key);
    if (it == st.Placed.end()) return;
    tree.emplace_back(key, it->second);
    if (it->second.Ent.Dir) {
      const std::string below = it->second.Path + "/";
      for (auto& [k, p] : st.Placed)
        if (p.Path.starts_with(below)) tree.emplace_back(k, p);
    }
  }
  std::sort(tree.begin() + 1, tree.end(), [](auto& a, auto& b) { return a.second.Path < b.second.Path; });
  std::vector<std::string> drop;
  std::string missing;  // a folder found gone: nothing below it is here either
  for (auto& [k, p] : tree) {
    if (!missing.empty() && p.Path.starts_with(missing)) {
      drop.push_back(k);
      continue;
    }
    auto s = Disk->Stat(p.Path);
    if (s && s->Key == k && s->Dir == p.Ent.Dir) continue;
    if (!s && p.Ent.Dir && base::Is(s.error(), ErrNotFound)) missing = p.Path + "/";
    drop.push_back(k);
  }
  auto g = lock();
  for (auto& k : drop) forgetLocked(g, k);
}

}  // namespace klq::dc
