// A scripted server and helpers for the engine's unit tests, which run over MemDisk.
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
#include <nlohmann/json.hpp>

#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "base/url.h"
#include "net/url.h"
#include "support/memdisk.h"

namespace klq::dc::testing {

// A server answering the engine's requests from scripted roots, a change log per feed root and
// folder listings of on-demand roots. Roots are told apart by their "disk" query key.
class FakeServer : public net::Client {
 public:
  std::mutex m;
  std::vector<Root> roots;
  std::map<std::string, std::vector<Change>> log;  // feed root -> changes in order
  std::map<std::pair<std::string, std::string>, std::vector<Change>> folders;  // (root, path)
  size_t pageSize = 5000;
  int requests = 0;
  std::vector<std::string> calls;  // "roots", "changes <root> <cursor>", "list <root> <path>"
  Error rootsErr;                  // a transport failure of the roots request
  std::map<std::string, int> changesStatus;  // root -> status of its next Changes, once
  std::map<std::string, int> listStatus;     // path -> status of every List of it
  std::map<std::string, Error> listErr;      // path -> transport failure of every List of it
  int resets = 0;                            // answer this many Changes with a reset
  // root -> the cursor of every answer to Changes, given the one asked for: pages without changes
  // that always say there is more.
  std::map<std::string, std::function<std::string(const std::string&)>> endless;
  std::optional<std::chrono::nanoseconds> lastListLimit;  // how far the last List's deadline was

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
    r.Disk = key;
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
  // Adds an on-demand folder root.
  Root& lazy(const std::string& key, const std::string& section, const std::string& name) {
    Root r;
    r.Key = key;
    r.Section = section;
    r.Name = name;
    r.Dir = true;
    r.Perm = "write";
    r.Link = "link-" + key;
    r.Disk = key;
    r.Node = "top-" + key;
    roots.push_back(r);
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

  Result<net::Response> Send(const base::Context& ctx, net::Request req) override {
    std::lock_guard l(m);
    requests++;
    if (ctx.Done()) return Fail(ctx.Err());  // as a real client aborts the request
    auto url = base::ParseURL(req.url);
    if (!url) return Fail(base::New("bad url"));
    auto q = net::ParseQuery(url->raw_query);
    const Root* r = nullptr;
    for (auto& x : roots)
      if (!q.Get("disk").empty() && x.Disk == q.Get("disk")) r = &x;
    if (url->path == "/api/sync/roots") {
      calls.push_back("roots");
      if (rootsErr) return Fail(rootsErr);
      nlohmann::json list = nlohmann::json::array();
      for (auto& x : roots) list.push_back(rootJSON(x));
      return answer(200, {{"roots", list}});
    }
    if (!r) return answer(404, {{"error", "no such section"}});
    if (url->path == "/api/sync/changes") {
      std::string cursor = q.Get("cursor");
      calls.push_back("changes " + r->Key + " " + cursor);
      if (resets > 0) {
        resets--;
        return answer(410, {{"error", "cursor expired"}, {"reset", true}});
      }
      if (auto st = changesStatus.find(r->Key); st != changesStatus.end()) {
        int code = st->second;
        changesStatus.erase(st);
        return answer(code, {{"error", "refused"}});
      }
      if (auto f = endless.find(r->Key); f != endless.end())
        return answer(200, {{"changes", nlohmann::json::array()}, {"cursor", f->second(cursor)}, {"more", true}});
      auto& lg = log[r->Key];
      size_t from = cursor.empty() ? 0 : std::stoul(cursor);
      size_t to = std::min(lg.size(), from + pageSize);
      nlohmann::json list = nlohmann::json::array();
      for (size_t i = from; i < to; i++) list.push_back(changeJSON(lg[i]));
      return answer(200, {{"changes", list}, {"cursor", std::to_string(to)}, {"more", to < lg.size()}});
    }
    if (url->path == "/api/files") {
      std::string path = q.Get("path");
      calls.push_back("list " + r->Key + " " + path);
      lastListLimit.reset();
      if (auto d = ctx.Deadline()) lastListLimit = *d - base::Context::Clock::now();
      if (auto e = listErr.find(path); e != listErr.end()) return Fail(e->second);
      if (auto st = listStatus.find(path); st != listStatus.end()) return answer(st->second, {{"error", "no"}});
      auto f = folders.find({r->Key, path});
      if (f == folders.end()) return answer(404, {{"error", "no such folder"}});
      nlohmann::json list = nlohmann::json::array();
      for (auto& c : f->second) list.push_back(changeJSON(c));
      return answer(200, {{"entries", list}});
    }
    if (url->path == "/api/download") {
      calls.push_back("download " + r->Key + " " + q.Get("path") + " " + std::string(req.headers.Get("Range")) +
                      " " + std::string(req.headers.Get("If-Match")));
      return answer(404, {{"error", "no content here"}});
    }
    return answer(404, {{"error", "no such endpoint"}});
  }

  static nlohmann::json changeJSON(const Change& c) {
    return {{"node", c.Node}, {"parent", c.Parent}, {"name", c.Name}, {"dir", c.Dir}, {"size", c.Size},
            {"mtime", c.MTime}, {"hash", c.Hash}, {"gone", c.Gone}};
  }
  static nlohmann::json rootJSON(const Root& r) {
    return {{"key", r.Key},   {"section", r.Section}, {"name", r.Name}, {"dir", r.Dir},
            {"perm", r.Perm}, {"feed", r.Feed},       {"rev", r.Rev},   {"share", r.Share},
            {"link", r.Link}, {"disk", r.Disk},       {"node", r.Node}, {"offline", r.Offline}};
  }

 private:
  static Result<net::Response> answer(int status, const nlohmann::json& j) {
    net::Response r;
    r.status = status;
    r.body = std::make_unique<net::StringBody>(j.dump());
    return r;
  }
};

// A Disk that runs a hook after every call of the one it wraps: a test stops there.
class HookDisk : public Disk {
 public:
  explicit HookDisk(std::shared_ptr<Disk> d) : d_(std::move(d)) {}
  std::function<void(const std::string& op)> after;

  Error Adopt(const std::string& p, const Entry& e, const Local& l) override { return hook("Adopt", d_->Adopt(p, e, l)); }
  Error Aside(const std::string& p, const std::string& to) override { return hook("Aside", d_->Aside(p, to)); }
  std::vector<Error> Create(const std::string& dir, const std::vector<Entry>& ents) override {
    auto r = d_->Create(dir, ents);
    if (after) after("Create");
    return r;
  }
  Result<std::string> Key(const std::string& p) override { return hook("Key", d_->Key(p)); }
  Result<std::vector<std::string>> List(const std::string& p) override { return hook("List", d_->List(p)); }
  Error Move(const std::string& f, const std::string& t) override { return hook("Move", d_->Move(f, t)); }
  Result<std::unique_ptr<LocalFile>> Open(const std::string& p) override { return hook("Open", d_->Open(p)); }
  Error Remove(const std::string& p) override { return hook("Remove", d_->Remove(p)); }
  Error SetWrite(const std::string& p, bool w) override { return hook("SetWrite", d_->SetWrite(p, w)); }
  Error Sleep(const std::string& p) override { return hook("Sleep", d_->Sleep(p)); }
  Result<Local> Stat(const std::string& p) override { return hook("Stat", d_->Stat(p)); }
  Error Update(const std::string& p, const Entry& e) override { return hook("Update", d_->Update(p, e)); }

 private:
  template <class T>
  T hook(const char* op, T r) {
    if (after) after(op);
    return r;
  }
  std::shared_ptr<Disk> d_;
};

using klq::testing::MemDisk;
using klq::testing::Op;

// An engine over a FakeServer and a MemDisk with its state file in a fresh folder and a test clock.
class EngineRig : public ::testing::Test {
 protected:
  std::shared_ptr<FakeServer> api = std::make_shared<FakeServer>();
  std::shared_ptr<MemDisk> disk = std::make_shared<MemDisk>();
  std::shared_ptr<Disk> folder;  // what the engine is given: disk unless a test wraps it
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
  // Starts over with a new server, folder and state, for the next row of a table.
  void fresh() {
    TearDown();
    api = std::make_shared<FakeServer>();
    disk = std::make_shared<MemDisk>();
    SetUp();
  }
  std::shared_ptr<API> client() {
    auto c = std::make_shared<API>();
    c->Base = "http://server.test";
    c->Token = "token";
    c->HTTP = api;
    return c;
  }
  // A new engine over the same files and folder, as after a restart.
  void start(bool verify = true) {
    e = NewEngine(client(), folder ? folder : disk, file);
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
      if (r.Changed == 0 && !EngineSeam::changed(*e)) return;
    }
    ADD_FAILURE() << "the engine does not settle";
  }
  std::optional<placed> placedAt(const std::string& key) { return EngineSeam::where(*e, key); }
  std::string keyAt(const std::string& path) {
    auto i = disk->item(path);
    return i ? i->key : "<none>";
  }
  bool has(const std::string& path) { return disk->item(path).has_value(); }
};

}  // namespace klq::dc::testing
