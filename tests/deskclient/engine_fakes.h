// A scripted server and an in-memory folder for the engine's unit tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/text.h"
#include "deskclient/engine.h"

namespace klq::dc::testing {

// The server: roots, a change log per feed root, folder listings of on-demand roots.
class FakeAPI : public API {
 public:
  std::mutex m;
  std::vector<Root> roots;
  std::map<std::string, std::vector<Change>> log;  // feed root -> changes in order
  std::map<std::pair<std::string, std::string>, std::vector<Change>> folders;  // (root, path)
  size_t pageSize = 5000;
  int requests = 0;
  std::vector<std::string> calls;  // "roots", "changes <root> <cursor>", "list <root> <path>"
  Error rootsErr;
  std::map<std::string, Error> listErr;     // path -> error
  std::map<std::string, Error> changesErr;  // root -> error, once
  int resets = 0;                           // answer this many Changes with a reset
  std::optional<std::chrono::nanoseconds> lastListLimit;  // deadline of the last List, from now

  Root& root(const std::string& key) {
    for (auto& r : roots)
      if (r.Key == key) return r;
    ADD_FAILURE() << "no root " << key;
    std::abort();
  }
  // Adds a feed root "key" with its top node "top-<key>".
  Root& feed(const std::string& key, const std::string& section = "mine", const std::string& name = "") {
    Root r;
    r.Key = key;
    r.Section = section;
    r.Name = name.empty() ? key : name;
    r.Dir = true;
    r.Perm = "write";
    r.Feed = true;
    r.Node = "top-" + key;
    roots.push_back(r);
    Change top;
    top.Node = r.Node;
    top.Name = r.Name;
    top.Dir = true;
    log[key].push_back(top);
    bump(key);
    return roots.back();
  }
  void bump(const std::string& key) { root(key).Rev = std::to_string(log[key].size()); }
  void put(const std::string& key, Change c) {
    if (c.Parent.empty()) c.Parent = "top-" + key;
    log[key].push_back(std::move(c));
    bump(key);
  }
  void file(const std::string& key, const std::string& node, const std::string& parent, const std::string& name,
            int64_t size = 1, const std::string& hash = "h") {
    Change c;
    c.Node = node;
    c.Parent = parent;
    c.Name = name;
    c.Size = size;
    c.MTime = 1000 + size;
    c.Hash = hash;
    put(key, c);
  }
  void dir(const std::string& key, const std::string& node, const std::string& parent, const std::string& name) {
    Change c;
    c.Node = node;
    c.Parent = parent;
    c.Name = name;
    c.Dir = true;
    put(key, c);
  }
  void gone(const std::string& key, const std::string& node) {
    Change c;
    c.Node = node;
    c.Gone = true;
    log[key].push_back(c);
    bump(key);
  }
  // The latest record of a node, changed by f and sent again.
  void change(const std::string& key, const std::string& node, const std::function<void(Change&)>& f) {
    Change c;
    for (auto& x : log[key])
      if (x.Node == node && !x.Gone) c = x;
    f(c);
    log[key].push_back(c);
    bump(key);
  }

  Result<std::vector<Root>> Roots(const base::Context&) override {
    std::lock_guard l(m);
    requests++;
    calls.push_back("roots");
    if (rootsErr) return Fail(rootsErr);
    return roots;
  }
  Result<page> Changes(const base::Context&, const Root& r, const std::string& cursor) override {
    std::lock_guard l(m);
    requests++;
    calls.push_back("changes " + r.Key + " " + cursor);
    if (resets > 0) {
      resets--;
      return Fail(base::Make<StatusError>(410, "cursor expired", true));
    }
    if (auto e = changesErr.find(r.Key); e != changesErr.end()) {
      auto err = e->second;
      changesErr.erase(e);
      return Fail(err);
    }
    auto& lg = log[r.Key];
    size_t from = cursor.empty() ? 0 : std::stoul(cursor);
    page p;
    size_t to = std::min(lg.size(), from + pageSize);
    p.changes.assign(lg.begin() + long(from), lg.begin() + long(to));
    p.cursor = std::to_string(to);
    p.more = to < lg.size();
    return p;
  }
  Result<std::vector<Change>> List(const base::Context& ctx, const Root& r, const std::string& path) override {
    std::lock_guard l(m);
    requests++;
    calls.push_back("list " + r.Key + " " + path);
    lastListLimit.reset();
    if (auto d = ctx.Deadline()) lastListLimit = *d - base::Context::Clock::now();
    if (auto e = listErr.find(path); e != listErr.end()) return Fail(e->second);
    auto f = folders.find({r.Key, path});
    if (f == folders.end()) return Fail(base::Make<StatusError>(404, "no such folder"));
    return f->second;
  }
  Result<std::unique_ptr<net::Body>> Download(const base::Context&, const Root& r, const std::string& path,
                                              const Change& want, int64_t offset, int64_t length) override {
    std::lock_guard l(m);
    requests++;
    calls.push_back(base::Sprintf("download %s %s %d %d %d %s", r.Key, path, offset, length, want.Size, want.Hash));
    return std::unique_ptr<net::Body>();
  }
};

// The folder in memory, compared as Windows compares names.
class MemDisk : public Disk {
 public:
  struct item {
    std::string path;  // as stored
    std::string key;   // empty: a plain local item
    bool dir = false;
    bool lazy = false;
    bool inSync = true;
    bool write = false;
    bool asleep = false;
    int64_t size = 0, mtime = 0;
    std::string hash;
  };
  std::recursive_mutex m;
  std::map<std::string, item> items;  // upper-cased path -> item
  std::map<std::string, int> calls;   // operation -> count
  std::vector<std::string> log;       // "Op path" in order
  std::map<std::string, Error> fail;  // "Op" or "Op path" -> error
  std::function<void(const std::string& op)> after;  // runs after each operation

  int total() {
    int n = 0;
    for (auto& [_, c] : calls) n += c;
    return n;
  }
  void reset() {
    calls.clear();
    log.clear();
  }
  item* find(const std::string& path) {
    auto it = items.find(base::FoldKey(path));
    return it == items.end() ? nullptr : &it->second;
  }
  bool has(const std::string& path) { return find(path) != nullptr; }
  std::string keyAt(const std::string& path) {
    auto* i = find(path);
    return i ? i->key : "<none>";
  }
  // A plain local item, or a placeholder changed here.
  void local(const std::string& path, bool dir = false) {
    item i;
    i.path = path;
    i.dir = dir;
    i.inSync = false;
    items[base::FoldKey(path)] = i;
  }
  void modify(const std::string& path) { find(path)->inSync = false; }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& [_, i] : items) out.push_back(i.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  Error Adopt(const std::string& path, const Entry& ent, const Local&) override {
    return op("Adopt", path, [&]() -> Error {
      auto* i = find(path);
      if (!i) return ErrNotFound;
      i->key = ent.Key;
      i->inSync = true;
      return {};
    });
  }
  Error Aside(const std::string& path, const std::string& to) override {
    return op("Aside", path, [&]() -> Error {
      if (Error e = move(path, to)) return e;
      find(to)->key.clear();
      return {};
    });
  }
  std::vector<Error> Create(const std::string& dir, const std::vector<Entry>& ents) override {
    std::lock_guard l(m);
    count("Create", dir);
    std::vector<Error> out(ents.size());
    Error all = injected("Create", dir);
    for (size_t k = 0; k < ents.size(); k++) {
      auto& e = ents[k];
      std::string p = joinPath(dir, e.Name);
      if (all) out[k] = all;
      else if (Error x = injected("Create", p)) out[k] = x;
      else if (!dir.empty() && (!find(dir) || !find(dir)->dir)) out[k] = ErrNotFound;
      else if (find(p)) out[k] = ErrNameTaken;
      else {
        item i;
        i.path = p;
        i.key = e.Key;
        i.dir = e.Dir;
        i.lazy = e.Lazy;
        i.write = e.Write;
        i.size = e.Size;
        i.mtime = e.MTime;
        i.hash = e.Hash;
        items[base::FoldKey(p)] = i;
      }
    }
    if (after) after("Create");
    return out;
  }
  Result<std::string> Key(const std::string& path) override {
    std::lock_guard l(m);
    count("Key", path);
    if (Error e = injected("Key", path)) return Fail(e);
    auto* i = find(path);
    if (!i) return Fail(ErrNotFound);
    return i->key;
  }
  Result<std::vector<std::string>> List(const std::string& path) override {
    std::lock_guard l(m);
    count("List", path);
    std::vector<std::string> out;
    for (auto& [_, i] : items)
      if (parentOf(i.path) == path) out.push_back(i.path.substr(path.empty() ? 0 : path.size() + 1));
    return out;
  }
  Error Move(const std::string& from, const std::string& to) override {
    return op("Move", from, [&] { return move(from, to); });
  }
  Result<std::unique_ptr<LocalFile>> Open(const std::string&) override { return Fail(ErrInUse); }
  Error Remove(const std::string& path) override {
    return op("Remove", path, [&]() -> Error {
      auto* i = find(path);
      if (!i) return ErrNotFound;
      if (i->dir) {
        for (auto& [_, x] : items)
          if (x.path.size() > path.size() && base::FoldKey(x.path).starts_with(base::FoldKey(path) + "/"))
            return ErrOwnFiles;
      } else if (!i->inSync || i->key.empty()) {
        return ErrChangedHere;
      }
      items.erase(base::FoldKey(path));
      return {};
    });
  }
  Error SetWrite(const std::string& path, bool write) override {
    return op("SetWrite", path, [&]() -> Error {
      auto* i = find(path);
      if (!i) return ErrNotFound;
      i->write = write;
      return {};
    });
  }
  Error Sleep(const std::string& path) override {
    return op("Sleep", path, [&]() -> Error {
      auto* i = find(path);
      if (!i) return ErrNotFound;
      i->asleep = true;
      return {};
    });
  }
  Result<Local> Stat(const std::string& path) override {
    std::lock_guard l(m);
    count("Stat", path);
    auto* i = find(path);
    if (!i) return Fail(ErrNotFound);
    Local x;
    x.Key = i->key;
    x.Dir = i->dir;
    x.Ours = !i->key.empty();
    x.InSync = i->inSync;
    x.Size = i->size;
    return x;
  }
  Error Update(const std::string& path, const Entry& ent) override {
    return op("Update", path, [&]() -> Error {
      auto* i = find(path);
      if (!i) return ErrNotFound;
      if (!i->inSync) return ErrChangedHere;
      i->key = ent.Key;
      i->write = ent.Write;
      i->size = ent.Size;
      i->mtime = ent.MTime;
      i->hash = ent.Hash;
      return {};
    });
  }

 private:
  void count(const std::string& op, const std::string& path) {
    calls[op]++;
    log.push_back(op + " " + path);
  }
  Error injected(const std::string& op, const std::string& path) {
    if (auto f = fail.find(op + " " + path); f != fail.end()) return f->second;
    if (auto f = fail.find(op); f != fail.end()) return f->second;
    return {};
  }
  template <class F>
  Error op(const std::string& name, const std::string& path, F&& f) {
    std::lock_guard l(m);
    count(name, path);
    Error e = injected(name, path);
    if (!e) e = f();
    if (after) after(name);
    return e;
  }
  Error move(const std::string& from, const std::string& to) {
    auto* i = find(from);
    if (!i) return ErrNotFound;
    if (auto* t = find(to); t && t != i) return ErrNameTaken;
    if (!parentOf(to).empty() && !find(parentOf(to))) return ErrNotFound;
    std::string fromKey = base::FoldKey(from), prefix = fromKey + "/";
    std::vector<std::pair<std::string, item>> moving;
    for (auto it = items.begin(); it != items.end();) {
      if (it->first == fromKey || it->first.starts_with(prefix)) {
        moving.emplace_back(it->first, it->second);
        it = items.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [k, x] : moving) {
      x.path = to + x.path.substr(from.size());
      items[base::FoldKey(x.path)] = x;
    }
    return {};
  }
};

// An engine over a FakeAPI and a MemDisk with its state file in a fresh folder and a test clock.
class EngineRig : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<MemDisk> disk = std::make_shared<MemDisk>();
  std::filesystem::path dir;
  std::string file;
  int64_t clock = 1700000000;  // seconds
  std::unique_ptr<Engine> e;

  void SetUp() override {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("klq-engine-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    file = (dir / "state.json").string();
  }
  void TearDown() override {
    e.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A new engine over the same files and folder, as after a restart.
  void start(bool verify = true) {
    e = NewEngine(api, disk, file);
    e->Now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock)); };
    if (verify) e->Verify();
  }
  Report sync(const base::Context& ctx = base::Context()) {
    auto [rep, err] = e->Sync(ctx);
    EXPECT_FALSE(err) << err.Message();
    return rep;
  }
  // Passes until the folder is in step: the pass after a save applies once more.
  void settle() {
    for (int i = 0; i < 4; i++) {
      auto r = sync();
      EXPECT_EQ(r.Failed, 0) << r.Err.Message();
      if (r.Changed == 0 && !e->changed()) return;
    }
    ADD_FAILURE() << "the engine does not settle";
  }
  std::optional<placed> placedAt(const std::string& key) { return e->where(key); }
};

}  // namespace klq::dc::testing
