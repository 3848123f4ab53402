#include "support/hostile_server.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/hash.h"

namespace klq::testing {

using nlohmann::json;
using namespace std::chrono_literals;

struct HostileServer::world {
  struct item {
    std::string node, parent, name;
    bool dir = false;
    std::string content;
    int64_t mtime = 0;
  };
  std::mutex mu;
  int gen = 1;
  int ids = 0;
  // root -> items, the root's top folder first ("mine" only: a feed names its top node)
  std::map<std::string, std::vector<item>> roots{{"mine", {item{"top", "", "", true, "", 0}}}, {"lz", {}}};

  static json change(const item& i) {
    json j = {{"node", i.node}, {"parent", i.parent}, {"name", i.name}, {"dir", i.dir}};
    if (!i.dir) {
      j["size"] = i.content.size();
      j["mtime"] = i.mtime;
      j["hash"] = base::Sha256Hex(i.content);
    }
    return j;
  }
  // The item at path in root ("" is the top), or null.
  const item* find(const std::string& root, const std::string& path) {
    auto& items = roots[root];
    std::string parent = root == "mine" ? "top" : "";
    const item* at = nullptr;
    for (size_t from = 0; from <= path.size() && !path.empty();) {
      size_t cut = std::min(path.find('/', from), path.size());
      std::string name = path.substr(from, cut - from);
      at = nullptr;
      for (auto& i : items)
        if (i.parent == parent && i.name == name) at = &i;
      if (!at) return nullptr;
      parent = at->node;
      from = cut + 1;
    }
    return at;
  }
  std::string nodeOf(const std::string& root, const std::string& path) {
    if (path.empty()) return root == "mine" ? "top" : "";
    const item* i = find(root, path);
    return i ? i->node : "?";
  }
};

HostileServer::HostileServer() : w_(std::make_unique<world>()) {
  auto s = net::Server::Listen("127.0.0.1:0");
  if (!s) std::abort();
  srv_ = std::move(*s);
  srv_->HandlePrefix("", "/", [this](net::ServerRequest& r, net::ResponseWriter& w) { serve(r, w); });
  srv_->Start();
}

HostileServer::~HostileServer() {
  released_ = true;
  (void)srv_->Stop(200ms);  // a script still writing is cut off
}

std::string HostileServer::Base() const { return "http://" + srv_->Address(); }

void HostileServer::Put(const std::string& root, const std::string& path, const std::string& content, int64_t mtime) {
  std::lock_guard l(w_->mu);
  std::string parent = root == "mine" ? "top" : "";
  auto& items = w_->roots[root];
  for (size_t from = 0; from <= path.size();) {
    size_t cut = std::min(path.find('/', from), path.size());
    std::string name = path.substr(from, cut - from);
    bool last = cut == path.size();
    world::item* at = nullptr;
    for (auto& i : items)
      if (i.parent == parent && i.name == name) at = &i;
    if (!at) {
      items.push_back({"n" + std::to_string(++w_->ids), parent, name, !last, "", 0});
      at = &items.back();
    }
    if (last) {
      at->content = content;
      at->mtime = mtime;
    }
    parent = at->node;
    from = cut + 1;
  }
  w_->gen++;
}

void HostileServer::SetLogin(std::string login) {
  std::lock_guard l(mu_);
  login_ = std::move(login);
}

void HostileServer::On(const std::string& path, net::Handler h) {
  std::lock_guard l(mu_);
  on_[path] = std::move(h);
}

int64_t HostileServer::Hits(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HostileServer::Endless(net::ResponseWriter& w, std::string_view head, std::string_view repeat) {
  std::string piece;
  while (piece.size() < (64 << 10)) piece += repeat;
  w.headers.Set("Content-Type", "application/json");
  if (w.WriteHeader(200, -1) || w.Write(head)) return;
  while (!w.Write(piece)) {
  }
}

void HostileServer::Sized(net::ResponseWriter& w, int64_t n, std::string_view head, std::string_view repeat) {
  std::string piece;
  while (piece.size() < (64 << 10)) piece += repeat;
  w.headers.Set("Content-Type", "application/json");
  if (w.WriteHeader(200, n)) return;
  std::string first(head.substr(0, size_t(std::min<int64_t>(n, int64_t(head.size())))));
  if (w.Write(first)) return;
  for (int64_t left = n - int64_t(first.size()); left > 0;) {
    size_t k = size_t(std::min<int64_t>(left, int64_t(piece.size())));
    if (w.Write(std::string_view(piece).substr(0, k))) return;
    left -= int64_t(k);
  }
}

void HostileServer::Stall(net::ServerRequest& r, net::ResponseWriter& w) {
  std::string range(r.headers.Get("Range"));
  long long a = 0, b = 0;
  (void)std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b);
  int64_t size = 0;
  {
    std::lock_guard l(w_->mu);
    std::string root = r.query.Get("share").empty() ? "mine" : r.query.Get("share");
    if (auto* i = w_->find(root, r.query.Get("path"))) size = int64_t(i->content.size());
  }
  w.headers.Set("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
  if (w.WriteHeader(206, b - a + 1)) return;
  stalled_++;
  while (!released_ && !r.ctx.Done()) std::this_thread::sleep_for(20ms);
  stalled_--;
}

void HostileServer::Release() { released_ = true; }

int HostileServer::Stalled() const { return stalled_; }

void HostileServer::serve(net::ServerRequest& r, net::ResponseWriter& w) {
  net::Handler script;
  std::string login;
  {
    std::lock_guard l(mu_);
    hits_[r.path]++;
    if (auto it = on_.find(r.path); it != on_.end()) script = it->second;
    login = login_;
  }
  if (script) return script(r, w);
  w.headers.Set("Content-Type", "application/json");
  const std::string root = r.query.Get("share").empty() ? "mine" : r.query.Get("share");
  std::unique_lock l(w_->mu);
  if (r.path == "/api/device") {
    l.unlock();
    (void)w.Reply(200, json{{"id", "d1"}, {"name", "test"}, {"login", login}}.dump());
  } else if (r.path == "/api/sync/roots") {
    std::string rev = "g" + std::to_string(w_->gen);
    json roots = json::array(
        {{{"key", "mine"}, {"section", "mine"}, {"name", "Мои файлы"}, {"dir", true}, {"perm", "write"}, {"feed", true}},
         {{"key", "lz"}, {"section", "inbox"}, {"name", "lz"}, {"dir", true}, {"perm", "write"}, {"rev", rev}, {"share", "lz"}}});
    l.unlock();
    (void)w.Reply(200, json{{"roots", roots}}.dump());
  } else if (r.path == "/api/sync/changes") {
    json changes = json::array();
    for (auto& i : w_->roots["mine"]) changes.push_back(world::change(i));
    std::string cursor = "v" + std::to_string(w_->gen);
    l.unlock();
    (void)w.Reply(200, json{{"changes", changes}, {"cursor", cursor}, {"more", false}}.dump());
  } else if (r.path == "/api/files") {
    std::string parent = w_->nodeOf(root, r.query.Get("path"));
    json entries = json::array();
    for (auto& i : w_->roots[root])
      if (i.parent == parent && !i.node.empty() && i.node != "top") entries.push_back(world::change(i));
    l.unlock();
    (void)w.Reply(200, json{{"entries", entries}}.dump());
  } else if (r.path == "/api/download") {
    const world::item* i = w_->find(root, r.query.Get("path"));
    if (!i || i->dir) {
      l.unlock();
      (void)w.Reply(404, R"({"error": "no such file"})");
      return;
    }
    std::string content = i->content;
    l.unlock();
    long long a = 0, b = 0;
    std::string range(r.headers.Get("Range"));
    if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b) != 2 || a < 0 || b < a || b >= (long long)content.size()) {
      (void)w.Reply(416, R"({"error": "range"})");
      return;
    }
    w.headers.Set("Content-Type", "application/octet-stream");
    w.headers.Set("Content-Range",
                  "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(content.size()));
    (void)w.WriteHeader(206, b - a + 1);
    (void)w.Write(std::string_view(content).substr(size_t(a), size_t(b - a + 1)));
  } else if (r.path == "/api/me") {
    l.unlock();
    (void)w.Reply(200, R"({"used": 0})");
  } else {
    // Uploads and changes are refused: a test that reaches them counts them.
    l.unlock();
    (void)w.Reply(507, R"({"error": "not here"})");
  }
}

}  // namespace klq::testing
