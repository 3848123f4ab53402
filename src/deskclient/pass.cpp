// One sync pass: pull the sections, push local changes, apply, doze, save.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "deskclient/internal.h"
#include "deskclient/names.h"

namespace klq::dc {

void Report::fail(std::string_view label, const Error& err) {
  Failed++;
  if (!Err) Err = base::Errorf("%s: %w", label, err);
  if (Failures.size() < 20) Failures.push_back(base::Sprintf("%s: %v", label, err));
}

int64_t core::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

std::pair<Report, Error> core::Sync(const Context& ctx) {
  std::lock_guard r(run);
  auto start = std::chrono::steady_clock::now();
  Report rep;
  auto took = [&] { rep.Duration = std::chrono::steady_clock::now() - start; };

  Error err = pull(ctx, rep);
  {
    auto l = lock();
    online = !err;
  }
  if (err) {
    took();
    return {std::move(rep), err};
  }

  bool undone = false;
  if (changed()) undone = rekey();

  if (Error perr = push(ctx, rep)) {
    auto* se = base::As<StatusError>(perr);
    if (ctx.Done() || (se && se->Code == 401)) {
      // What the pass learnt so far is kept; the pass's own error is the one to report.
      if (Error serr = Save()) base::Logf("state: %v", serr);
      took();
      return {std::move(rep), perr};
    }
    rep.fail("отправка", perr);
  }

  if (changed()) {
    {
      auto l = lock();
      unapplied = false;
    }
    apply(ctx, rep);
  }
  {
    auto l = lock();
    unapplied = unapplied || undone || rep.Failed > 0 || ctx.Done();
  }

  doze(ctx);

  {
    auto l = lock();
    if (!st.Primed && !ctx.Done()) {
      st.Primed = true;
      unsaved = true;
    }
  }

  took();
  if (Error serr = Save(); serr && !rep.Err) rep.Err = serr;
  return {std::move(rep), ctx.Err()};
}

bool core::changed() {
  auto l = lock();
  return unsaved || unapplied || loc.skipped;
}

Error core::pull(const Context& ctx, Report& rep) {
  KLQ_TRY_ASSIGN(auto roots, API->Roots(ctx));
  {
    auto l = lock();
    std::map<std::string, Root> next;
    for (const Root& r : roots) {
      if (r.Offline) {
        rep.Offline.push_back(r.Name);
        auto old = st.Roots.find(r.Key);
        if (old != st.Roots.end()) {
          Root kept = r;
          kept.Dir = old->second.Dir;
          kept.Perm = old->second.Perm;
          next.insert_or_assign(r.Key, std::move(kept));
          continue;
        }
        if (!r.Link.empty()) continue;
      }
      next.insert_or_assign(r.Key, r);
    }
    for (auto it = st.Feeds.begin(); it != st.Feeds.end();)
      it = next.count(it->first) ? std::next(it) : st.Feeds.erase(it);
    for (auto it = st.Lazy.begin(); it != st.Lazy.end();)
      it = next.count(it->first) ? std::next(it) : st.Lazy.erase(it);
    if (next != st.Roots) unsaved = true;
    st.Roots = std::move(next);
  }
  {
    auto l = lock();
    unpulled.clear();
  }
  for (const Root& r : roots) {
    if (r.Offline) continue;
    Error err = r.Feed ? pullFeed(ctx, r) : pullLazy(ctx, r);
    if (ctx.Done()) return ctx.Err();
    if (!err) continue;
    if (auto* se = base::As<StatusError>(err); se && se->Code == 401) return err;
    rep.fail(r.Name, err);
    auto l = lock();
    unpulled.insert(r.Key);
  }
  return {};
}

Error core::pullFeed(const Context& ctx, const Root& root) {
  std::string from;
  bool had = false;
  {
    auto l = lock();
    auto it = st.Feeds.find(root.Key);
    if (it != st.Feeds.end()) {
      if (!root.Rev.empty() && root.Rev == it->second.Rev) {
        read.insert(root.Key);
        return {};
      }
      from = it->second.Cursor;
      had = true;
    }
  }
  // Each page is taken in as it comes, so that memory holds one page rather than the feed. A read
  // from a cursor merges into the tree and moves its cursor on page by page: the tree then stands
  // as the feed did at that page, and a failure later on keeps what came before it. A read from
  // the start builds a tree of its own, which takes the old one's place once the feed has ended.
  std::string start = from, cursor = from;
  nodeMap fresh;
  bool restarted = false, any = false;
  auto take = [&](nodeMap& nodes, std::vector<Change>& changes) {
    for (Change& c : changes) {
      if (c.Gone) {
        nodes.erase(c.Node);
        continue;
      }
      std::string id = c.Node;
      nodes.insert_or_assign(std::move(id), std::move(c));
    }
  };
  // A server that names a cursor again, or never ends, would keep the pass here until its context
  // ends: the root fails for this pass instead.
  std::unordered_set<std::string> seen{cursor};
  size_t pages = 0;
  while (true) {
    auto page = API->Changes(ctx, root, cursor);
    if (!page) {
      auto* se = base::As<StatusError>(page.error());
      if (se && se->Reset && !restarted) {
        restarted = true;
        fresh.clear();
        start.clear();
        cursor.clear();
        seen = {cursor};
        pages = 0;
        continue;
      }
      return page.error();
    }
    any = any || !page->changes.empty();
    cursor = std::move(page->cursor);
    if (start.empty()) {
      take(fresh, page->changes);
    } else {
      auto l = lock();
      feedTree& tree = st.Feeds[root.Key];
      take(tree.Nodes, page->changes);
      if (page->more) {
        tree.Cursor = cursor;
        unsaved = true;
      }
    }
    page->changes = {};
    if (!page->more) break;
    if (!seen.insert(cursor).second) {
      base::Logf("feed %s: page %d names cursor %q again; the feed waits for the next pass", root.Name,
                 pages + 1, cursor);
      return base::New("the change feed goes round in a circle");
    }
    if (++pages >= FeedPages) {
      base::Logf("feed %s: still more after %d pages; the feed waits for the next pass", root.Name, pages);
      return base::New("the change feed has no end");
    }
  }

  auto l = lock();
  feedTree& tree = st.Feeds[root.Key];
  if (start.empty()) tree.Nodes = std::move(fresh);
  prune(tree.Nodes);
  if (!had || start.empty() || any || cursor != from) unsaved = true;
  tree.Cursor = std::move(cursor);
  tree.Rev = root.Rev;
  read.insert(root.Key);
  return {};
}

void core::prune(nodeMap& nodes) {
  // Steps below the top for a kept node; kCut once a node is known to be cut off; kOpen while
  // the node is on the chain being walked (meeting it again is a cycle).
  constexpr int kMax = 10000, kCut = -1, kOpen = -2;
  std::unordered_map<std::string_view, int> depth;
  depth.reserve(nodes.size());
  std::vector<std::string_view> chain;
  for (auto& [id, c] : nodes) {
    if (depth.count(id)) continue;
    chain.clear();
    std::string_view at = id;
    int base = kCut;  // depth of the first node met whose verdict is known
    while (true) {
      if (auto d = depth.find(at); d != depth.end()) {
        base = d->second == kOpen ? kCut : d->second;
        break;
      }
      auto n = nodes.find(std::string(at));
      if (n == nodes.end()) break;
      if (n->second.Parent.empty()) {
        depth.emplace(n->first, 0);
        base = 0;
        break;
      }
      depth.emplace(n->first, kOpen);
      chain.push_back(n->first);
      at = n->second.Parent;
    }
    // chain[i] lies chain.size() - i steps below the node met.
    for (size_t i = 0; i < chain.size(); i++) {
      int d = base < 0 ? kCut : base + int(chain.size() - i);
      depth[chain[i]] = d > kMax ? kCut : d;
    }
  }
  std::vector<nodeMap::iterator> cut;
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto d = depth.find(it->first);
    if (d == depth.end() || d->second < 0) cut.push_back(it);
  }
  depth.clear();  // its keys point into the nodes
  for (auto it : cut) nodes.erase(it);
}

std::unordered_map<std::string, std::vector<node>> core::kidsOf(const held& l) {
  std::unordered_map<std::string, std::vector<node>> kids;
  for (auto& s : sections) {
    if (s.section == "mine") continue;
    node n;
    n.Key = "s:" + std::string(s.section);
    n.Name = std::string(s.folder);
    n.Dir = true;
    kids[""].push_back(std::move(n));
  }
  for (auto& [key, r] : st.Roots) {
    node rn;
    rn.Key = "r:" + key;
    rn.Parent = key == "mine" ? std::string() : "s:" + r.Section;
    rn.Name = r.Name;
    rn.Dir = r.Dir;
    rn.Lazy = r.Dir && !r.Feed;
    if (r.Feed) {
      auto t = st.Feeds.find(key);
      if (t == st.Feeds.end()) continue;
      std::string top;
      for (auto& [id, c] : t->second.Nodes)
        if (c.Parent.empty()) {
          top = id;
          break;
        }
      bool write = r.canWrite();
      std::string prefix = "n:" + key + ":";
      for (auto& [id, c] : t->second.Nodes) {
        if (c.Parent.empty()) continue;
        node n = nodeOf(c, prefix + id, c.Parent == top ? rn.Key : prefix + c.Parent, false, write);
        auto& list = kids[n.Parent];
        list.push_back(std::move(n));
      }
    } else if (r.Dir) {
      if (auto t = st.Lazy.find(key); t != st.Lazy.end())
        for (auto& [path, d] : t->second.Dirs) {
          if (d.Kids.empty()) continue;
          // lazyNode for every child, with the parent's key found once for all of them.
          std::string pk = dirKey(l, key, path);
          bool write = r.canWrite();
          auto& list = kids[pk];
          for (auto& c : d.Kids) list.push_back(nodeOf(c, kidKey(key, path, c), pk, c.Dir, write));
        }
    } else {
      auto t = st.Lazy.find(key);
      if (t == st.Lazy.end() || !t->second.File) continue;
      rn.Size = t->second.File->Size;
      rn.MTime = t->second.File->MTime;
      rn.Hash = t->second.File->Hash;
    }
    kids[rn.Parent].push_back(std::move(rn));
  }
  return kids;
}

std::pair<levels, std::unordered_set<std::string>> core::goals(const held& l) {
  auto kids = kidsOf(l);
  levels out;
  std::unordered_set<std::string> seen;
  std::vector<std::string> parents{""};
  while (!parents.empty()) {
    std::vector<std::string> next;
    std::vector<goal> level;
    for (auto& p : parents) {
      auto k = kids.find(p);
      if (k == kids.end()) continue;
      auto names = nameAll(k->second, NameBytes);
      for (auto& n : k->second) {
        if (!seen.insert(n.Key).second) continue;
        goal g;
        g.parent = p;
        g.ent.Key = n.Key;
        g.ent.Name = names[n.Key];
        g.ent.Dir = n.Dir;
        g.ent.Lazy = n.Lazy;
        g.ent.Write = n.Write;
        if (!n.Dir) {
          g.ent.Size = n.Size;
          g.ent.MTime = n.MTime;
          g.ent.Hash = n.Hash;
        } else {
          next.push_back(n.Key);
        }
        level.push_back(std::move(g));
      }
    }
    std::sort(level.begin(), level.end(), [](const goal& a, const goal& b) { return a.ent.Key < b.ent.Key; });
    if (!level.empty()) out.push_back(std::move(level));
    parents = std::move(next);
  }
  return {std::move(out), std::move(seen)};
}

}  // namespace klq::dc
