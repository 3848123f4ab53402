// On-demand sections: folders listed when Windows asks for them, refreshed while in use, put
// back to sleep when idle; and the queries of the provider's callbacks.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "deskclient/internal.h"
#include "deskclient/names.h"

namespace klq::dc {

namespace {

// Bounds for lazyDir::rest, in the units of now(): however short or long ago a folder was opened,
// its listing rests at least 60 and at most 21600 before it is due by age.
constexpr int64_t kMinRest = 60, kMaxRest = 21600;
constexpr size_t kRefreshPerPass = 30;
constexpr size_t kAwake = 40;
constexpr int64_t kIdle = 1800;
constexpr auto kKnownLimit = std::chrono::seconds(8);
constexpr int kMaxDepth = 10000;

// The name is handed in because the one shown in the folder comes from nameAll and may differ from
// the server's in n.Name. Size, time and hash are filled for files only; a folder keeps the
// defaults.
Entry entryOf(const node& n, std::string name) {
  Entry e;
  e.Key = n.Key;
  e.Name = std::move(name);
  e.Dir = n.Dir;
  e.Lazy = n.Lazy;
  e.Write = n.Write;
  if (!n.Dir) {
    e.Size = n.Size;
    e.MTime = n.MTime;
    e.Hash = n.Hash;
  }
  return e;
}

Loaded stale() {
  Loaded l;
  l.Stale = true;
  return l;
}

}  // namespace

// A listing rests for a fifth of the time since it was last opened, so that folders long out of
// use cost fewer requests. Opened 1000 ago it rests 200; opened 100 ago the fifth is 20, raised to
// 60.
int64_t lazyDir::rest(int64_t now) const {
  return std::clamp<int64_t>((now - Opened) / 5, kMinRest, kMaxRest);
}

// Finds the key through the folder's own entry in its parent's listing, so that it is the same key
// lazyNode gives that entry. For "a/b/c" it looks for "c" in the listing of "a/b". The top, and a
// folder whose parent listing or entry is not there, get the key made from the path.
std::string core::dirKey(const held&, const std::string& root, const std::string& dir) {
  if (dir.empty()) return lazyKey(root, dir);
  auto s = dir.rfind('/');
  std::string parent = s == std::string::npos ? std::string() : dir.substr(0, s);
  std::string_view name = s == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(s + 1);
  if (auto t = st.Lazy.find(root); t != st.Lazy.end())
    if (auto d = t->second.Dirs.find(parent); d != t->second.Dirs.end())
      for (auto& kid : d->second.Kids)
        if (kid.Name == name) return kidKey(root, parent, kid);
  return lazyKey(root, dir);
}

node core::lazyNode(const held& l, const Root& root, const std::string& dir, const Change& kid) {
  // Every subfolder is again on demand.
  return nodeOf(kid, kidKey(root.Key, dir, kid), dirKey(l, root.Key, dir), kid.Dir, root.canWrite());
}

// Replaces the listing of dir and drops the listings below subfolders that are gone from it. It
// creates the listing when there is none, so a caller that must not bring back a dropped one has
// to check first, as pullLazy does.
void core::setKids(const held&, const std::string& dir, const std::vector<Change>& kids, const Root& root) {
  lazyTree& tree = st.Lazy[root.Key];
  std::vector<Change> keep;
  keep.reserve(kids.size());
  std::unordered_set<std::string_view> names;
  for (auto& k : kids) {
    // Paths are joined with "/", so an empty name or one holding a slash would point to another
    // place in the tree. Of entries with the same name the first one stands.
    if (k.Name.empty() || k.Name.find('/') != std::string::npos) continue;
    if (!names.insert(k.Name).second) continue;
    keep.push_back(k);
  }
  lazyDir next;
  auto old = tree.Dirs.find(dir);
  if (old != tree.Dirs.end()) {
    std::unordered_set<std::string_view> dirs;
    for (auto& k : keep)
      if (k.Dir) dirs.insert(k.Name);
    for (auto& k : old->second.Kids) {
      // Only folders of the new listing count here: a folder replaced by a file of the same name
      // loses its listings too.
      if (!k.Dir || dirs.count(k.Name)) continue;
      std::string sub = joinPath(dir, k.Name), below = sub + "/";
      for (auto it = tree.Dirs.lower_bound(sub); it != tree.Dirs.end() &&
                                                  (it->first == sub || it->first.starts_with(below));)
        it = tree.Dirs.erase(it);
      // Paths between sub and sub + "/" in byte order (such as "sub!x") are not below it.
      for (auto it = tree.Dirs.lower_bound(below); it != tree.Dirs.end() && it->first.starts_with(below);)
        it = tree.Dirs.erase(it);
    }
    // A refresh is not a use: the time of opening and the sleep mark carry over, and loaded sets
    // them itself afterwards.
    next.Opened = old->second.Opened;
    next.Asleep = old->second.Asleep;
  }
  // Compared before keep is moved away below. A refresh that brings the same children changes only
  // Rev and At, which alone do not ask for a save.
  bool same = old != tree.Dirs.end() && old->second.Kids == keep;
  if (!same) unsaved = true;
  next.Rev = root.Rev;
  next.At = now();
  next.Kids = std::move(keep);
  tree.Dirs.insert_or_assign(dir, std::move(next));
}

// Turns a key into the server path. In a feed root it climbs the parents of the node; in an
// on-demand root it searches the listings, so an item in no listing is not found.
std::optional<core::located> core::locate(const held&, const std::string& key) {
  auto kp = readKey(key);
  if (!kp || kp->form == 's') return std::nullopt;
  auto r = st.Roots.find(kp->root);
  if (r == st.Roots.end()) return std::nullopt;
  const Root& root = r->second;
  if (kp->form == 'r') return located{"", root};
  if (kp->form == 'n' && root.Feed) {
    auto f = st.Feeds.find(root.Key);
    if (f == st.Feeds.end()) return std::nullopt;
    std::vector<const std::string*> names;
    std::string id = kp->id;
    for (int steps = 0;; steps++) {
      // Parents that form a loop would keep this going for ever with mu held; the limit ends it
      // without an answer.
      if (steps > kMaxDepth) return std::nullopt;
      auto n = f->second.Nodes.find(id);
      if (n == f->second.Nodes.end()) return std::nullopt;
      // The node without a parent is the root itself, whose name is not part of the path.
      if (n->second.Parent.empty()) break;
      names.push_back(&n->second.Name);
      id = n->second.Parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path = joinPath(path, **it);
    return located{path, root};
  }
  auto t = st.Lazy.find(root.Key);
  if (t == st.Lazy.end()) return std::nullopt;
  for (auto& [dir, d] : t->second.Dirs)
    for (auto& kid : d.Kids) {
      // An item with a node id is found by that id only. A path key matches just the items that
      // have none, so it stops finding an item once its listing brings a node id.
      if (kp->form == 'n' ? kid.Node == kp->id
                          : kid.Node.empty() && lazyKey(root.Key, joinPath(dir, kid.Name)) == key)
        return located{joinPath(dir, kid.Name), root};
    }
  return std::nullopt;
}

// Takes mu twice, to copy what the request needs and to record the answer, and asks the server in
// between without it. Roots with a change feed are refused, as they are not listed on demand.
std::pair<Loaded, Error> core::Load(const Context& ctx, const std::string& key) {
  Root root;
  std::string path;
  bool known = false, on = false;
  {
    auto l = lock();
    auto at = locate(l, key);
    if (!at || at->root.Feed) return {Loaded{}, ErrNotSynced};
    root = std::move(at->root);
    path = std::move(at->path);
    if (auto t = st.Lazy.find(root.Key); t != st.Lazy.end()) known = t->second.Dirs.count(path) > 0;
    on = online;
  }
  // With an earlier listing to fall back on, there is no point in asking while the engine or the
  // root is offline. A folder never listed goes on to the request and returns its error.
  if (known && (!on || root.Offline)) return {stale(), {}};
  Result<std::vector<Change>> kids;
  if (known) {
    // The short limit applies only where the last listing can stand in for a late answer; a first
    // listing may take as long as ctx allows.
    auto [c, cancel] = base::WithTimeout(ctx, kKnownLimit);
    kids = API->List(c, root, path);
    cancel();
  } else {
    kids = API->List(ctx, root, path);
  }
  if (!kids) {
    if (known) return {stale(), {}};
    return {Loaded{}, kids.error()};
  }
  Loaded out;
  Error err;
  auto [line, gen] = loaded(path, key, known, *kids, root, out, err);
  if (err) return {Loaded{}, err};
  // Called after loaded has released mu, which must not be held around a journal append. The
  // generation was read under the same lock as the change, so the line goes to the journal that
  // belongs to it.
  note(gen, line);
  return {std::move(out), {}};
}

// Records a fresh listing and sorts its children into those to create now and those only a full
// pass can bring in line. If the folder lost its place during the request, it sets err and changes
// nothing.
std::pair<std::string, int64_t> core::loaded(const std::string& dir, const std::string& key, bool known,
                                               const std::vector<Change>& kids, const Root& root,
                                               Loaded& out, Error& err) {
  auto l = lock();
  auto folder = st.Placed.find(key);
  if (folder == st.Placed.end()) {
    err = ErrNotSynced;
    return {};
  }
  std::string folderPath = folder->second.Path;
  std::unordered_set<std::string> oldKeys;
  // Must be read before setKids replaces the listing. Keys still left at the end belong to
  // children that went or changed their key, which makes More true.
  if (known)
    for (auto& kid : st.Lazy[root.Key].Dirs[dir].Kids) oldKeys.insert(kidKey(root.Key, dir, kid));
  setKids(l, dir, kids, root);
  lazyDir& d = st.Lazy[root.Key].Dirs[dir];
  d.Opened = now();
  d.Asleep = false;

  std::vector<node> nodes;
  nodes.reserve(d.Kids.size());
  for (auto& kid : d.Kids) nodes.push_back(lazyNode(l, root, dir, kid));
  auto names = nameAll(nodes, NameBytes);
  loadRecord rec;
  bool more = false;
  for (auto& n : nodes) {
    Entry want = entryOf(n, names[n.Key]);
    std::string p = joinPath(folderPath, want.Name);
    oldKeys.erase(n.Key);
    // A placed child needs no pass only if its path, kind and version all match; more stays set
    // once it is true. With a.txt placed and unchanged and b.txt new at a free path, New holds
    // b.txt and More is false.
    if (auto pl = st.Placed.find(n.Key); pl != st.Placed.end()) {
      if (!more && pl->second.Path == p && pl->second.Ent.Dir == n.Dir)
        more = pl->second.Ent.version() != want.version();
      else
        more = true;
    } else if (!byPath.contains(p)) {
      // Recorded before the folder creates it, so that a later child of this listing finds the
      // path taken. Gave forgets it again if it was not created.
      put(l, n.Key, p, want);
      rec.New.emplace(n.Key, placed{p, want});
      out.New.push_back(std::move(want));
      st.Giving[key] = true;
    } else {
      more = true;
    }
  }
  unsaved = true;
  out.More = more || !oldKeys.empty();
  rec.Root = root.Key;
  rec.At = dir;
  rec.Dir = d;
  rec.Key = key;
  return {encodeLoad(rec), st.Gen};
}

// Checks every placed direct child of the folder, not just those of the last listing. The paths
// are copied first, because the Disk calls must run without mu.
std::vector<std::string> core::Gave(const std::string& key) {
  std::vector<std::pair<std::string, std::string>> kids;
  {
    auto l = lock();
    if (auto f = st.Placed.find(key); f != st.Placed.end()) {
      const std::string folder = f->second.Path;
      for (auto& [k, p] : st.Placed)
        if (k != key && parentOf(p.Path) == folder) kids.emplace_back(k, p.Path);
    }
  }
  std::vector<std::string> gone;
  for (auto& [k, p] : kids) {
    auto got = Disk->Key(p);
    // Only a clear "not found" drops the record; any other error does not prove that the child is
    // missing.
    if (!got && base::Is(got.error(), ErrNotFound)) {
      forget(k);
      gone.push_back(p);
    }
  }
  auto l = lock();
  st.Giving.erase(key);
  unsaved = true;
  return gone;
}

Result<std::unique_ptr<net::Body>> core::Open(const Context& ctx, const std::string& key, int64_t offset,
                                                int64_t length) {
  Change want;
  Root root;
  std::string path;
  {
    auto l = lock();
    auto pl = st.Placed.find(key);
    if (pl == st.Placed.end()) return Fail(ErrNotSynced);
    auto at = locate(l, key);
    if (!at) return Fail(ErrNotSynced);
    // Size, time and hash come from the placed record, not from the newest listing, so the request
    // names the version the folder shows. The path comes from locate, in server names, and may
    // differ from the placed one.
    want.Size = pl->second.Ent.Size;
    want.MTime = pl->second.Ent.MTime;
    want.Hash = pl->second.Ent.Hash;
    root = std::move(at->root);
    path = std::move(at->path);
  }
  return API->Download(ctx, root, path, want, offset, length);
}

bool core::Holds(const std::string& key, const std::string& full) {
  auto l = lock();
  auto pl = st.Placed.find(key);
  if (pl == st.Placed.end()) return false;
  // The slash in front makes whole names match: a placed "a.txt" fits a path ending in "/a.txt"
  // but not one ending in "/ba.txt".
  return base::FoldKey(full).ends_with("/" + base::FoldKey(pl->second.Path));
}

std::optional<int64_t> core::FileSize(const std::string& key) {
  auto l = lock();
  auto pl = st.Placed.find(key);
  if (pl == st.Placed.end() || pl->second.Ent.Dir) return std::nullopt;
  return pl->second.Ent.Size;
}

std::optional<std::string> core::At(const std::string& path) {
  auto l = lock();
  // The index points into the placed map, so the key is copied before the lock goes.
  const std::string* key = byPath.find(path);
  if (!key) return std::nullopt;
  return *key;
}

std::vector<std::string> core::Dirs() {
  std::vector<std::string> out;
  {
    auto l = lock();
    std::unordered_set<std::string> listed;
    for (auto& [rk, t] : st.Lazy)
      for (auto& [path, _] : t.Dirs) listed.insert(dirKey(l, rk, path));
    // An on-demand folder counts only once it has a listing, asleep or not.
    for (auto& [k, p] : st.Placed)
      if (p.Ent.Dir && (!p.Ent.Lazy || listed.count(k))) out.push_back(p.Path);
  }
  std::sort(out.begin(), out.end());
  out.insert(out.begin(), "");
  return out;
}

Error core::pullLazy(const Context& ctx, const Root& root) {
  if (!root.Dir) {
    KLQ_TRY_ASSIGN(auto kids, API->List(ctx, root, ""));
    // A root that is a single file is known by its one entry; with any other number of entries the
    // last known file stands.
    if (kids.size() == 1) {
      auto l = lock();
      lazyTree& t = st.Lazy[root.Key];
      if (!t.File || *t.File != kids.front()) unsaved = true;
      t.File = kids.front();
    }
    return {};
  }
  std::vector<due> list;
  {
    auto l = lock();
    lazyTree& t = st.Lazy[root.Key];
    int64_t at = now();
    for (auto& [path, d] : t.Dirs) {
      if (d.Asleep) continue;
      // Without a root revision the age decides: opened 1000 ago, a listing is due once it is 200
      // old. With one, a listing is due when it was read at another revision.
      bool isDue = root.Rev.empty() ? at - d.At >= d.rest(at) : d.Rev != root.Rev;
      if (isDue) list.push_back({path, d.At});
    }
  }
  // The longest unrefreshed go first, so that folders cut off by the limit move up in later
  // passes.
  std::sort(list.begin(), list.end(), [](const due& a, const due& b) {
    return a.at != b.at ? a.at < b.at : a.path < b.path;
  });
  if (list.size() > kRefreshPerPass) list.resize(kRefreshPerPass);
  for (auto& d : list) {
    auto kids = API->List(ctx, root, d.path);
    if (!kids) {
      auto* se = base::As<StatusError>(kids.error());
      // 400 and 404 concern this one folder, so the others go on; any other error ends the pull.
      if (!se || (se->Code != 400 && se->Code != 404)) return kids.error();
      auto l = lock();
      if (auto t = st.Lazy.find(root.Key); t != st.Lazy.end())
        if (auto x = t->second.Dirs.find(d.path); x != t->second.Dirs.end()) {
          // The listing stays, but its new time puts it behind the others next time. It goes when
          // its parent's refresh no longer shows the folder.
          x->second.At = now();
          unsaved = true;
        }
      continue;
    }
    auto l = lock();
    // An earlier refresh in this loop may have dropped this folder with its parent; setKids would
    // create its listing again.
    if (auto t = st.Lazy.find(root.Key); t != st.Lazy.end() && t->second.Dirs.count(d.path))
      setKids(l, d.path, *kids, root);
  }
  return {};
}

// Puts folders to sleep on disk, then marks their listings, which pullLazy then skips until a Load
// wakes them.
void core::doze(const Context& ctx) {
  struct cand {
    std::string root, path;
    int64_t opened;
  };
  std::vector<cand> list;
  {
    auto l = lock();
    for (auto& [rk, t] : st.Lazy)
      for (auto& [path, d] : t.Dirs)
        if (!d.Asleep) list.push_back({rk, path, d.Opened});
  }
  if (list.empty()) return;
  std::sort(list.begin(), list.end(), [](const cand& a, const cand& b) {
    if (a.opened != b.opened) return a.opened > b.opened;
    return a.root + "/" + a.path < b.root + "/" + b.path;
  });
  int64_t at = now();
  // The listing, if it still exists and was not asked for again meanwhile. Caller holds mu.
  auto still = [&](const cand& c) KLQ_REQUIRES(mu) -> lazyDir* {
    auto t = st.Lazy.find(c.root);
    if (t == st.Lazy.end()) return nullptr;
    auto d = t->second.Dirs.find(c.path);
    // Opened serves as the mark of a use: a different value means a Load came since the list was
    // made.
    if (d == t->second.Dirs.end() || d->second.Opened != c.opened) return nullptr;
    return &d->second;
  };
  for (size_t i = 0; i < list.size(); i++) {
    if (ctx.Done()) return;
    const cand& c = list[i];
    // Stays awake only if among the 40 opened last and opened less than 1800 ago: the 41st goes to
    // sleep even if opened just now.
    if (i < kAwake && at - c.opened < kIdle) continue;
    std::string path;
    {
      auto l = lock();
      auto pl = st.Placed.find(dirKey(l, c.root, c.path));
      if (pl == st.Placed.end() || !still(c)) continue;
      path = pl->second.Path;
    }
    // The listing is marked asleep only once the folder really sleeps: a folder the user keeps on
    // this computer refuses every time, and marking and unmarking it would save the whole state
    // on every pass for nothing. A Load meanwhile changes Opened, and the mark is skipped.
    if (Disk->Sleep(path)) continue;
    auto l = lock();
    // Looked up again, since the earlier pointer may not outlive the lock it was found under.
    if (lazyDir* d = still(c)) {
      d->Asleep = true;
      unsaved = true;
    }
  }
}

}  // namespace klq::dc
