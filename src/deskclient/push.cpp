// The push pass: looks at the due local paths, decides for each what the server must learn, and
// turns every failure of one path into a retry time and a status text.
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "deskclient/names.h"
#include "deskclient/pushrun.h"
#include "tr/tr.h"

namespace klq::dc {

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::system_clock;

int depthOf(std::string_view path) { return int(std::count(path.begin(), path.end(), '/')); }

}  // namespace

Error onDisk(Error err) {
  if (!err || base::Is(err, ErrInUse) || base::Is(err, ErrNotFound)) return err;
  return base::Errorf("%w: %w", ErrFolder, err);
}

Error same(LocalFile& f, const Local& l) {
  KLQ_TRY_ASSIGN(auto n, f.Now());
  if (n.size != l.Size || n.mtime != l.MTime) return ErrInUse;
  return {};
}

std::pair<std::string, std::string> split(const std::string& path) {
  auto s = path.rfind('/');
  if (s == std::string::npos) return {std::string(), path};
  return {path.substr(0, s), path.substr(s + 1)};
}

Error core::push(const Context& ctx, Report& rep) {
  bool asked = false, all = false;
  {
    auto g = lock();
    loc.began = Now();
    if (!st.Primed || !loc.first.empty()) return {};
    asked = st.Asked;
    all = loc.all;
    loc.all = false;
  }
  // The folder itself is asked for only when there is something to look at: a pass with
  // nothing due costs no Disk call.
  bool there = false;
  auto rooted = [&] {
    if (!there) there = bool(Disk->Stat(""));
    return there;
  };
  if (all) {
    if (!rooted()) {
      auto g = lock();
      loc.all = true;
      return {};
    }
    touchEverything(ctx);
  }
  pushRun r(*this, ctx, rep);
  std::vector<std::string> list;
  {
    auto g = lock();
    list = duePaths(g, !asked);
    auto t = Now();
    for (auto& [p, at] : loc.dirty) {
      auto l = loc.later.find(p);
      if (t - at < Quiet || (l != loc.later.end() && l->second.hold)) {
        r.unsettled = true;
        rep.Waiting = true;
        break;
      }
    }
  }
  if (list.empty()) return {};
  if (!rooted()) return {};

  r.gone = r.look(list);
  if (ctx.Done()) return ctx.Err();
  r.claim();

  {
    auto g = lock();
    for (auto it = r.seen.begin(); it != r.seen.end();) {
      // An item whose server copy waits for its move is not done, however clean its place.
      if (!cleanLocked(g, it->first, it->second) || r.moved.count(it->second.Key)) {
        ++it;
        continue;
      }
      if (!it->second.Dir && st.Sent.erase(it->second.Key)) unsaved = true;
      doneLocked(g, it->first);
      it = r.seen.erase(it);
    }
  }

  if (!asked) {
    rep.Waiting = !r.askFirst();
    return ctx.Err();
  }

  std::vector<std::string> order;
  order.reserve(r.seen.size());
  for (auto& [p, _] : r.seen) order.push_back(p);
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    int da = depthOf(a), db = depthOf(b);
    return da != db ? da < db : a < b;
  });
  for (auto& p : order) {
    bool below = std::any_of(r.vacated.begin(), r.vacated.end(), [&](const std::string& v) {
      return p.size() > v.size() && p[v.size()] == '/' && p.starts_with(v);
    });
    if (below) continue;
    if (Error err = r.settle(p, r.one(p))) return err;
  }
  return r.deletions();
}

std::vector<std::string> pushRun::look(const std::vector<std::string>& list) {
  std::deque<std::string> queue(list.begin(), list.end());
  // The recorded paths by their folder (folded), made once when a folder that came asks for them.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> recordedIn;
  std::vector<std::string> missing;
  while (!queue.empty() && !ctx.Done()) {
    std::string path = std::move(queue.front());
    queue.pop_front();
    if (seen.count(path)) continue;
    auto got = eng.Disk->Stat(path);
    if (!got) {
      if (base::Is(got.error(), ErrNotFound)) {
        missing.push_back(path);
        // A failed send that held the passes back (so that no deletion went meanwhile) was about
        // an item gone now: nothing is left to wait for, and a deletion that takes its path along
        // would wait for it for ever.
        auto g = eng.lock();
        if (auto r = eng.loc.later.find(path); r != eng.loc.later.end()) r->second.hold = false;
      } else {
        unsettled = true;
      }
      continue;
    }
    Local l = std::move(*got);
    if (!l.Name.empty() && l.Name != lastName(path) && base::EqualFold(l.Name, lastName(path))) {
      // Reported under another letter case: the item is handled under its spelling on disk.
      eng.done(path);
      path = joinPath(parentOf(path), l.Name);
      if (seen.count(path)) continue;
    }
    seen[path] = l;
    if (!l.Dir) continue;
    bool came = eng.cameIn(path);
    auto k = eng.At(path);
    if (k && *k == l.Key && !came) continue;  // a known folder is not looked into
    auto names = eng.Disk->List(path);
    if (!names) {
      unsettled = true;
      if (came) eng.Came({path});
      continue;
    }
    for (auto& n : *names) {
      if (Transient(n)) continue;
      std::string child = joinPath(path, n);
      {
        auto g = eng.lock();
        eng.dueNow(g, child);
        if (came) eng.loc.came.insert(child);
      }
      queue.push_back(std::move(child));
    }
    if (came) {
      // A folder that came back to its recorded place may have lost items while it was away
      // (deleted or moved out under another name): what the engine knows in it and it no longer
      // holds is looked at too.
      std::set<std::string> here;
      for (auto& n : *names) here.insert(base::FoldKey(n));
      auto g = eng.lock();
      if (!recordedIn) {
        recordedIn.emplace();
        for (auto& [_, p] : eng.st.Placed)
          if (!p.Path.empty()) (*recordedIn)[base::FoldKey(parentOf(p.Path))].push_back(p.Path);
      }
      auto in = recordedIn->find(base::FoldKey(path));
      if (in != recordedIn->end())
        for (auto& p : in->second) {
          if (here.count(base::FoldKey(lastName(p)))) continue;
          eng.dueNow(g, p);
          queue.push_back(p);
        }
    }
  }

  // What this look found at a path; the folder is asked again only where it did not look.
  const std::unordered_set<std::string> absent(missing.begin(), missing.end());
  auto found = [&](const std::string& p) -> Result<Local> {
    if (auto s = seen.find(p); s != seen.end()) return s->second;
    if (absent.count(p)) return base::Fail(ErrNotFound);
    return eng.Disk->Stat(p);
  };

  // Known items found at a path other than their own were moved or renamed here.
  std::vector<std::pair<std::string, std::string>> inPlace;  // path, key of the items at their own path
  for (auto& [path, l] : seen) {
    if (l.Key.empty()) continue;
    auto w = eng.where(l.Key);
    if (!w) continue;
    bool spot = base::EqualFold(w->Path, path);
    if (spot && lastName(w->Path) == lastName(path)) {
      inPlace.emplace_back(path, l.Key);
      continue;
    }
    if (spot) {
      moved[l.Key] = path;
      continue;
    }
    auto old = found(w->Path);
    if (old && old->Key == l.Key) continue;  // still in its place: this is a copy
    if (!old && !base::Is(old.error(), ErrNotFound)) continue;
    auto m = moved.find(l.Key);
    if (m != moved.end() && m->second < path) continue;
    moved[l.Key] = path;
  }

  // An item at its own path whose folder there is another item than the one on record moved too:
  // the user moved its folder away and the item back into the folder that took the folder's
  // place. Its server item is still in the recorded folder, which goes wherever that folder went.
  // Each folder is judged once: folder path -> the key on record there when that is another item
  // than the folder now there, else "".
  std::unordered_map<std::string, std::string> replaced;
  for (auto& [path, key] : inPlace) {
    const std::string up = parentOf(path);
    if (up.empty()) continue;
    auto [r, first] = replaced.try_emplace(up);
    if (first) {
      auto s = seen.find(up);
      if (s != seen.end() && s->second.Dir)
        if (auto k = eng.At(up); k && *k != s->second.Key) r->second = *k;
    }
    if (r->second.empty()) continue;
    if (auto m = moved.find(r->second); m != moved.end()) {
      // The recorded folder, found elsewhere, still holds the item: this one is a copy.
      auto old = found(joinPath(m->second, lastName(path)));
      if (old && old->Key == key) continue;
      if (!old && !base::Is(old.error(), ErrNotFound)) continue;
    }
    moved[key] = path;
  }

  // Items the server holds under a temporary name of the push's, whose move out of it has not
  // followed (the apply left their local copies where they stand): the move is sent now.
  {
    std::map<std::string, std::string> owed;
    {
      auto g = eng.lock();
      owed = eng.loc.owed;
    }
    for (auto& [k, p] : owed)
      if (auto s = seen.find(p); s != seen.end() && s->second.Key == k) moved.try_emplace(k, p);
  }

  // A record whose path holds another item now: its own item may stand at the new place of a move
  // whose request failed, which waits for its retry and is not looked at in this pass. The file
  // at the old path is then a new one, never a new version of the moved item.
  for (auto& [path, l] : seen) {
    auto k = eng.At(path);
    if (!k || *k == l.Key || moved.count(*k)) continue;
    if (auto w = elsewhere(*k)) moved[*k] = *w;
  }
  return missing;
}

// A pass that stopped before its save leaves placeholders its records never got: what its apply
// placed, and files whose upload it adopted. The user or the server may have moved them since, so
// they need not stand where the apply would place the item now; recorded where they stand, they
// are moved and updated by the apply like any placed item, instead of being placed a second time
// beside themselves.
void pushRun::claim() {
  std::vector<std::pair<std::string, const Local*>> strays;
  for (auto& [path, l] : seen)
    if (l.Ours && !l.Key.empty() && (l.Dir || l.InSync) && !eng.where(l.Key) && fresh(l.Key))
      strays.emplace_back(path, &l);
  if (strays.empty()) return;
  std::map<std::string, Entry> wanted;  // path -> the entry of the stray there
  {
    auto g = eng.lock();
    auto [lv, _] = eng.goals(g);
    std::unordered_map<std::string, const Entry*> goal;
    for (auto& level : lv)
      for (auto& gl : level) goal.emplace(gl.ent.Key, &gl.ent);
    for (auto& [path, l] : strays) {
      auto w = goal.find(l->Key);
      if (w == goal.end() || w->second->Dir != l->Dir) continue;
      Entry ent = *w->second;
      ent.Name = std::string(lastName(path));
      wanted.emplace(path, std::move(ent));
    }
  }
  for (auto& [path, ent] : wanted) {
    // The placeholder stands for the server's version when it holds that content, or, without
    // content of its own, has its size: its download brings that version. Any other version is not
    // known, and the apply brings it up to date.
    if (!ent.Dir && !stands(path, seen.at(path), ent)) ent.Hash = ContentHash();
    // A record of another item here is out of date: that item is not here.
    outdated(path, ent.Key);
    auto g = eng.lock();
    if (eng.st.Placed.count(ent.Key) || eng.byPath.find(path)) continue;
    eng.put(g, ent.Key, path, ent);
  }
}

Error pushRun::one(const std::string& path) {
  auto s = seen.find(path);
  if (s == seen.end()) return {};
  const Local l = s->second;
  if (eng.clean(path, l)) {
    eng.done(path);
    return {};
  }
  if (l.Ours && !l.Key.empty() && (l.Dir || l.InSync)) {
    // An unchanged placeholder of an item the engine keeps no record of, or a record of the other
    // kind: an apply placed it and stopped before its save, or the record was dropped for the
    // apply to place the item again. It holds nothing of this computer's; the apply sees to it
    // (claim has recorded the ones the server holds as they are).
    // An item gone from the server is the exception, which the apply leaves alone. A folder holds
    // what this computer has not sent, and goes to the server as a new folder. A file was never
    // recorded (the pass that placed or sent it stopped before its save), and goes as the server's
    // item went.
    auto w = eng.where(l.Key);
    // What the server holds of it is not known before its section's feed has been read.
    if (!w && !fresh(l.Key)) return ErrWaiting;
    const bool offServer = !w && goneThere(l.Key);
    if (offServer && !l.Dir) {
      if (Error err = eng.Disk->Remove(path); err && !base::Is(err, ErrNotFound) && !base::Is(err, ErrChangedHere))
        return onDisk(err);
      // An item on record at this path is not here either (deleted or moved away before the
      // placeholder took its place): its path goes to the deletion step like any missing one.
      if (auto k = eng.At(path); k && *k != l.Key) gone.push_back(path);
      else eng.done(path);
      return {};
    }
    if ((!w || w->Ent.Dir != l.Dir) && !offServer) {
      eng.done(path);
      return {};
    }
    if (w && !l.Dir && w->Path != path && base::FoldKey(w->Path) != base::FoldKey(path)) {
      // An unchanged copy of an item that the folder holds in its place too: the apply placed it
      // here before a pass that stopped, and has placed it anew where it belongs since.
      auto other = eng.Disk->Stat(w->Path);
      if (other && other->Key == l.Key) {
        Error err = eng.Disk->Remove(path);
        if (!err || base::Is(err, ErrNotFound)) {
          eng.done(path);
          return {};
        }
      }
    }
  }
  std::string key = eng.At(path).value_or("");
  bool known = !key.empty();
  if (known)
    if (auto m = moved.find(key); m != moved.end() && m->second != path) known = false;
  bool kept = false, readOnly = false;
  {
    auto g = eng.lock();
    kept = eng.st.Keep.count(path) > 0;
    readOnly = known && !eng.mayChange(g, key);
  }
  if (kept) {
    eng.stays(path, tr::T(kKeptHere));
    return {};
  }
  if (!l.Key.empty() && !resent.count(l.Key))
    if (auto m = moved.find(l.Key); m != moved.end() && m->second == path) {
      KLQ_TRY_ASSIGN(bool did, move(l.Key, path));
      if (did) {
        if (l.Dir || l.InSync) {
          eng.done(path);
          return {};
        }
        key = l.Key;
        known = true;
        readOnly = false;
      }
    }
  if (readOnly) {
    if (l.Dir) eng.done(path);
    else eng.stays(path, tr::T(kReadOnly));
    return {};
  }
  if (known)
    if (auto w = eng.where(key)) {
      if (w->Ent.Dir && l.Dir) {
        if (Error err = eng.Disk->Adopt(path, w->Ent, l)) return onDisk(err);
        eng.done(path);
        eng.againIn(path);
        unsettled = true;
        rep.Waiting = true;
        return {};
      }
      if (!w->Ent.Dir && !l.Dir) return modify(key, path, l);
      // The item on record here, of the other kind, goes to the trash first.
      if (movesOutFirst(w->Path, w->Ent)) return base::Fail(ErrWaiting);
      KLQ_TRY(trash(key));
    }
  return create(path, l);
}

bool pushRun::stands(const std::string& path, const Local& l, const Entry& ent) {
  if (ent.Hash.empty() || l.Size != ent.Size) return false;
  if (!l.Here) return true;
  auto c = content(path, l);
  if (!c) return false;
  (void)c->file->Close();  // only read; nothing to lose
  return c->hash == ent.Hash.str();
}

bool pushRun::fresh(const std::string& key) {
  auto g = eng.lock();
  auto r = eng.rootOf(g, key);
  return !r || !r->Feed || eng.read.count(r->Key);
}

bool pushRun::goneThere(const std::string& key) {
  auto g = eng.lock();
  auto r = eng.rootOf(g, key);
  if (!r || !r->Feed || !key.starts_with("n:")) return false;
  auto f = eng.st.Feeds.find(r->Key);
  return f != eng.st.Feeds.end() && !f->second.Nodes.count(key.substr(key.rfind(':') + 1));
}

Error pushRun::settle(const std::string& path, Error err) {
  if (!err || base::Is(err, ErrRenamed)) return {};
  if (ctx.Done()) return ctx.Err();
  auto* se = base::As<StatusError>(err);
  const int code = se ? se->Code : 0;
  const bool conflict = base::As<Conflict>(err) != nullptr;
  const bool waiting = base::Is(err, ErrWaiting), notFound = base::Is(err, ErrNotFound);
  const bool inUse = base::Is(err, ErrInUse), folder = base::Is(err, ErrFolder);
  const bool known = inUse || waiting || notFound || conflict || folder;
  auto s = seen.find(path);
  const bool file = s != seen.end() && !s->second.Dir;
  if (code == 401 || (code == 0 && !known)) {
    // The push ends here; the file stays dirty and says why it was not sent.
    if (file) {
      auto g = eng.lock();
      eng.loc.unsent[path] = err.Message();
    }
    return err;
  }
  bool soft = false;
  {
    auto g = eng.lock();
    retry r;
    if (auto old = eng.loc.later.find(path); old != eng.loc.later.end()) r = old->second;
    r.tries++;
    const std::chrono::nanoseconds base = std::min<std::chrono::nanoseconds>(60s * (int64_t(1) << std::min(r.tries - 1, 6)), 1h);
    const std::chrono::nanoseconds quiet = eng.Quiet;
    std::chrono::nanoseconds delay = base;
    std::string text;
    if (waiting || notFound || conflict || (code == 400 && r.tries < 4)) {
      soft = true;
      delay = r.tries <= 3 ? std::min(quiet, base) : std::min<std::chrono::nanoseconds>(quiet * r.tries, 60s);
      text = tr::T(kNextCheck);
    } else if (inUse) {
      soft = true;
      delay = quiet == 0ns ? 0ns : std::min<std::chrono::nanoseconds>(base / 2, 120s);
      text = err.Message();
    } else if (code == 507) {
      text = tr::T(kNoSpace);
    } else if (code == 423) {
      text = tr::T(kLockedThere);
    } else if (code == 403) {
      text = tr::T(kNoWrite);
    } else {
      text = err.Message();
    }
    r.at = eng.Now() + std::chrono::duration_cast<clk::duration>(delay);
    r.hold = eng.byPath.contains(path) ? false : (soft || folder);
    if (r.hold) unsettled = true;
    if (soft) rep.Waiting = true;
    eng.loc.later[path] = r;
    if (file) eng.loc.unsent[path] = text;
  }
  if (!soft) rep.fail(path, err);
  return {};
}

bool pushRun::sameAsPlaced(const std::string& path, const Local& l) {
  auto k = eng.At(path);
  if (!k) return false;
  auto w = eng.where(*k);
  if (!w) return false;
  {
    auto g = eng.lock();
    if (!eng.mayChange(g, *k)) return false;
  }
  if (w->Ent.Dir || w->Ent.Hash.empty() || w->Ent.Size != l.Size || (l.Ours && !l.Here)) return false;
  auto c = content(path, l);
  if (!c) return false;
  (void)c->file->Close();  // only read; nothing to lose
  if (c->hash != w->Ent.Hash.str()) return false;
  adopt(*k, path, w->Ent, l);
  return true;
}

bool pushRun::addable(const std::string& folder) {
  auto g = eng.lock();
  for (std::string p = folder; !p.empty(); p = parentOf(p))
    if (const std::string* k = eng.byPath.find(p)) return eng.mayAdd(g, *k);
  return false;
}

void core::learn(const held&, const std::string& folder, const Root& root, const Change& c) {
  unsaved = true;
  if (root.Feed) {
    if (auto f = st.Feeds.find(root.Key); f != st.Feeds.end()) f->second.Nodes.insert_or_assign(c.Node, c);
    return;
  }
  lazyTree& tree = st.Lazy[root.Key];
  auto d = tree.Dirs.find(folder);
  if (d == tree.Dirs.end()) return;
  auto& kids = d->second.Kids;
  std::erase_if(kids, [&](const Change& k) { return (!c.Node.empty() && k.Node == c.Node) || k.Name == c.Name; });
  kids.push_back(c);
  if (c.Dir) {
    std::string sub = joinPath(folder, c.Name);
    if (!tree.Dirs.count(sub)) {
      lazyDir fresh;
      fresh.Opened = now();
      tree.Dirs.emplace(sub, std::move(fresh));
    }
  }
}

void core::unlearn(const held&, const std::string& old, const std::string& node, bool keep, const Root& root) {
  unsaved = true;
  if (root.Feed) {
    if (keep) return;
    if (auto f = st.Feeds.find(root.Key); f != st.Feeds.end()) {
      f->second.Nodes.erase(node);
      prune(f->second.Nodes);
    }
    return;
  }
  auto t = st.Lazy.find(root.Key);
  if (t == st.Lazy.end()) return;
  auto& dirs = t->second.Dirs;
  if (auto d = dirs.find(parentOf(old)); d != dirs.end())
    std::erase_if(d->second.Kids, [&](const Change& k) { return k.Name == lastName(old); });
  if (keep) return;
  std::string below = old + "/";
  for (auto it = dirs.begin(); it != dirs.end();)
    it = it->first == old || it->first.starts_with(below) ? dirs.erase(it) : std::next(it);
}

void core::relocate(const held&, const std::string& from, const std::string& to, const Root& root) {
  if (root.Feed) return;
  auto t = st.Lazy.find(root.Key);
  if (t == st.Lazy.end()) return;
  auto& dirs = t->second.Dirs;
  std::string below = from + "/";
  std::vector<std::pair<std::string, lazyDir>> moving;
  for (auto it = dirs.begin(); it != dirs.end();) {
    if (it->first == from || it->first.starts_with(below)) {
      std::string rest = it->first.substr(from.size());
      std::string next = from.empty() ? joinPath(to, it->first) : to + rest;
      moving.emplace_back(std::move(next), std::move(it->second));
      it = dirs.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [p, d] : moving) dirs.insert_or_assign(p, std::move(d));
  unsaved = true;
}

void core::touchEverything(const Context& ctx) {
  auto folders = Dirs();
  std::vector<std::string> paths;
  {
    auto g = lock();
    paths.reserve(st.Placed.size() + loc.unsent.size());
    for (auto& [_, p] : st.Placed) paths.push_back(p.Path);
    for (auto& [p, _] : loc.unsent) paths.push_back(p);
  }
  for (auto& d : folders) {
    if (ctx.Done()) break;
    auto names = Disk->List(d);
    if (!names) continue;
    for (auto& n : *names) paths.push_back(joinPath(d, n));
  }
  auto g = lock();
  for (auto& p : paths)
    if (!p.empty() && !transientPath(p)) dueNow(g, p);
}

std::function<bool(const std::string&)> core::busy() {
  auto g = lock();
  if (!st.Primed) return [](const std::string&) { return false; };
  auto changed = std::make_shared<std::unordered_set<std::string>>();
  auto holders = std::make_shared<std::unordered_set<std::string>>();
  for (auto& [p, _] : loc.dirty) {
    std::string up = base::FoldKey(p);
    auto r = loc.later.find(p);
    if (r == loc.later.end() || r->second.tries == 0)
      for (auto s = up.rfind('/'); s != std::string::npos && s > 0; s = up.rfind('/', s - 1))
        if (!holders->insert(up.substr(0, s)).second) break;
    changed->insert(std::move(up));
  }
  // A file kept on this computer only is a local change too, which waits for the user's word
  // instead of a pass. Its folders may still move: its mark goes with it.
  for (auto& [p, _] : st.Keep) changed->insert(base::FoldKey(p));
  return [changed, holders](const std::string& path) {
    std::string up = base::FoldKey(path);
    if (holders->count(up)) return true;
    for (std::string_view s = up;;) {
      if (changed->count(std::string(s))) return true;
      auto i = s.rfind('/');
      if (i == std::string_view::npos) return false;
      s = s.substr(0, i);
    }
  };
}

std::function<bool(const std::string&)> core::keptBelow() {
  auto g = lock();
  auto folders = std::make_shared<std::unordered_set<std::string>>();
  for (auto& [p, _] : st.Keep) {
    std::string up = base::FoldKey(p);
    for (auto s = up.rfind('/'); s != std::string::npos && s > 0; s = up.rfind('/', s - 1))
      if (!folders->insert(up.substr(0, s)).second) break;
  }
  return [folders](const std::string& path) { return folders->count(base::FoldKey(path)) > 0; };
}

}  // namespace klq::dc
