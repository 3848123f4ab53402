#include "sim/sim.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "net/client.h"
#include "server/core.h"
#include "server/server.h"
#include "support/guards.h"
#include "support/memdisk.h"

namespace klq::sim {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;
using base::Result;
using klq::testing::MemDisk;
using clk = std::chrono::system_clock;

constexpr const char* kHost = "DESKTOP-7";
constexpr auto kQuiet = 2s;
constexpr auto kWindow = 10min;
constexpr int kLimit = 20;

std::string hashOf(const std::string& data) { return base::Sha256Hex(data); }

bool below(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path[top.size()] == '/' && path.starts_with(top));
}

// Counts the steps of the client, a Disk call or a request each, and stops the client at the
// step it is armed for, as a crash of the program would: from then on every call fails and
// changes nothing.
struct Gate {
  int64_t steps = 0;
  std::optional<int64_t> at;
  bool stopped = false;
  std::function<void()> onStop;  // runs once, at the stop

  bool pass() {
    if (stopped) return false;
    steps++;
    if (at && steps >= *at) {
      stopped = true;
      at.reset();
      if (onStop) onStop();
      return false;
    }
    return true;
  }
};

const Error errStopped = base::New("the client was stopped");

// The folder as the client sees it: the in-memory disk behind the gate, and files that another
// program holds open, which cannot be read, replaced, moved or deleted meanwhile.
class SimDisk final : public dc::Disk {
 public:
  SimDisk(std::shared_ptr<MemDisk> d, Gate& g) : d_(std::move(d)), g_(g) {}
  std::map<std::string, std::string> held;  // upper-cased path -> the path as the program opened it

  Error Adopt(const std::string& p, const dc::Entry& e, const dc::Local& l) override {
    if (!g_.pass()) return errStopped;
    if (holds(p, false)) return dc::ErrInUse;
    return d_->Adopt(p, e, l);
  }
  Error Aside(const std::string& p, const std::string& to) override {
    if (!g_.pass()) return errStopped;
    if (holds(p, true)) return dc::ErrInUse;
    return d_->Aside(p, to);
  }
  std::vector<Error> Create(const std::string& dir, const std::vector<dc::Entry>& ents) override {
    if (!g_.pass()) return std::vector<Error>(ents.size(), errStopped);
    return d_->Create(dir, ents);
  }
  Result<std::string> Key(const std::string& p) override {
    if (!g_.pass()) return base::Fail(errStopped);
    return d_->Key(p);
  }
  Result<std::vector<std::string>> List(const std::string& p) override {
    if (!g_.pass()) return base::Fail(errStopped);
    return d_->List(p);
  }
  Error Move(const std::string& f, const std::string& t) override {
    if (!g_.pass()) return errStopped;
    if (holds(f, true)) return dc::ErrInUse;
    return d_->Move(f, t);
  }
  Result<std::unique_ptr<dc::LocalFile>> Open(const std::string& p) override {
    if (!g_.pass()) return base::Fail(errStopped);
    if (holds(p, false)) return base::Fail(dc::ErrInUse);
    return d_->Open(p);
  }
  Error Remove(const std::string& p) override {
    if (!g_.pass()) return errStopped;
    if (holds(p, true)) return dc::ErrInUse;
    return d_->Remove(p);
  }
  Error SetWrite(const std::string& p, bool w) override {
    if (!g_.pass()) return errStopped;
    return d_->SetWrite(p, w);
  }
  Error Sleep(const std::string& p) override {
    if (!g_.pass()) return errStopped;
    return d_->Sleep(p);
  }
  Result<dc::Local> Stat(const std::string& p) override {
    if (!g_.pass()) return base::Fail(errStopped);
    return d_->Stat(p);
  }
  Error Update(const std::string& p, const dc::Entry& e) override {
    if (!g_.pass()) return errStopped;
    if (holds(p, false)) return dc::ErrInUse;
    return d_->Update(p, e);
  }

 private:
  // An open file blocks changes of itself and, for moves and deletions, of the folders above it.
  bool holds(const std::string& path, bool tree) {
    std::string up = base::FoldKey(path);
    for (auto& [h, _] : held)
      if (h == up || (tree && below(h, up))) return true;
    return false;
  }
  std::shared_ptr<MemDisk> d_;
  Gate& g_;
};

// A deletion that reached the server's trash.
struct trashed {
  clk::time_point at;
  std::string path;  // server path
  int files = 0;     // files below it on the server just before
  bool confirmed = false;
};

// A failure of the network on the client's side, for the next request to a path.
struct netFault {
  std::string path;    // prefix of the request's path
  bool after = false;  // false: refused before it is sent; true: sent, the answer lost
};

class World;

// The client's network: the gate, the faults on the client's side, and the records the checks
// need: requests that would change the server without a precondition, versions the server
// took, deletions it carried out.
class SimNet final : public net::Client {
 public:
  SimNet(World& w, Gate& g) : w_(w), g_(g), inner_(dc::NewHTTP()) {}
  Result<net::Response> Send(const base::Context& ctx, net::Request req) override;

  std::deque<netFault> faults;
  std::vector<std::string> unguarded;
  std::set<std::string> reached;  // hashes of versions the server took from this client
  std::vector<trashed> trash;
  int requests = 0;
  int64_t posts = 0;  // requests that may have changed the server

 private:
  World& w_;
  Gate& g_;
  std::shared_ptr<net::Client> inner_;
};

// Waits between upload retries end at once.
class Instant final : public base::Clock {
 public:
  TimePoint Now() override { return clk::now(); }
  std::pair<base::Context, base::CancelFunc> WithTimeout(const base::Context& parent,
                                                         std::chrono::nanoseconds) override {
    auto [c, cancel] = base::WithCancel(parent);
    cancel();
    return {c, cancel};
  }
};

struct serverItem {
  bool dir = false;
  std::string hash;
  friend bool operator==(const serverItem&, const serverItem&) = default;
};

const std::vector<std::string> kFolders = {"docs", "photos", "work", "old", "музыка"};
const std::vector<std::string> kFiles = {"a.txt", "b.txt", "c.txt", "notes.md", "plan.doc", "отчёт.txt"};

// The server's clock: the time of the scenario that runs, in Unix seconds.
std::atomic<int64_t> serverSeconds{1700000000};

// The server's ids: the scenario's own prefix and a count, so that they sort the same way in
// every run of the scenario.
std::mutex idMu;
std::string idPrefix = "00000000";
uint64_t idCount = 0;
std::string nextId() {
  std::lock_guard l(idMu);
  return base::Sprintf("%s%016x", idPrefix, ++idCount);
}

// Scenarios that share one server before it starts afresh: every scenario leaves its user's
// versions behind, and a long range of seeds would fill the folder the data lives in.
constexpr int kScenariosPerServer = 2000;

// One server for the scenarios of the process, started with the first and afresh after every
// kScenariosPerServer; its data lives in a folder of its own next to the first scenario's.
server::Server* shared(const fs::path& near) {
  static std::unique_ptr<server::Server> srv;
  static fs::path data;
  static int served = 0;
  static void (*stop)() = [] {
    if (srv) (void)srv->Stop();
    srv.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
  };
  if (srv && served++ < kScenariosPerServer) return srv.get();
  if (data.empty()) {
    data = near.parent_path() / (near.filename().string() + "-server");
    std::atexit(stop);
  }
  stop();
  served = 1;
  fs::create_directories(data);
  server::Options o;
  o.data = data.string();
  o.password_iterations = 1000;
  o.clock = [] { return serverSeconds.load(); };
  o.ids = nextId;
  auto s = server::Server::Start(o);
  if (s) srv = std::move(*s);
  return srv.get();
}

class World {
 public:
  explicit World(uint64_t seed) : seed_(seed), rng_(seed), net_(std::make_shared<SimNet>(*this, gate_)) {}
  ~World() {
    e_.reset();
    disk_->onFetch(nullptr);
    if (srv_) srv_->ClearFaults();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Outcome run();

  void logged(std::string_view m) { log_.push_back("    log: " + std::string(m)); }
  void traffic(std::string line) { log_.push_back("    net: " + line); }

  void tick() { serverSeconds = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count(); }

  // --- for SimNet ---
  clk::time_point now() const { return now_; }
  // Files on the server at or below a path of the own files.
  int filesAt(const std::string& path) {
    int n = 0;
    for (auto& [p, it] : serverTree())
      if (!it.dir && below(p, path)) n++;
    return n;
  }
  // A deletion the user said yes to: its item, wherever the server holds it now, or its path.
  bool confirmedTrash(const std::string& path, const std::string& node) {
    if (!node.empty() && yesNodes_.count(node)) return true;
    for (std::string p = top_ + "/" + path; p.size() > top_.size(); p = dc::parentOf(p))
      if (yes_.count(p)) return true;
    return false;
  }

 private:
  // --- the set-up ---
  bool startServer();
  void startClient();
  void crash(std::map<fs::path, std::string> saved);
  std::map<fs::path, std::string> stateFiles();

  // --- what the world holds ---
  std::map<std::string, serverItem> serverTree();
  struct localItem {
    std::string path;  // below the section's folder
    MemDisk::Item it;
  };
  std::vector<localItem> local();

  // --- the generator ---
  uint64_t pick(uint64_t n) { return n ? rng_() % n : 0; }
  bool chance(int percent) { return int(rng_() % 100) < percent; }
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  std::string content(char who) { return base::Sprintf("%c%d.%d", who, seed_, ++versions_); }
  void note(std::string line) {
    fingerprint_.push_back(line);
    log_.push_back(base::Sprintf("%3d %s", int(log_.size()), line));
  }
  // A line that is logged but left out of the comparison of two runs (error texts name ports).
  void aside(std::string line) { log_.push_back(base::Sprintf("    %s", line)); }

  void step();
  void localStep();
  void remoteStep();
  void faultStep();
  void pass(bool crashing);
  void answer(bool quiet);
  bool settle();
  void explain();

  // The user's versions destroyed by the user: whatever the folder held at and below path.
  void forgo(const std::string& localPath);
  // The server's versions replaced or deleted by the other device at and below path.
  void superseded(const std::string& serverPath);

  // --- the checks ---
  void check();
  void fail(std::string what) {
    out_.ok = false;
    out_.failures.push_back(std::move(what));
  }

  uint64_t seed_;
  std::mt19937_64 rng_;
  Gate gate_;
  std::shared_ptr<SimNet> net_;
  fs::path dir_;
  std::string file_;
  server::Server* srv_ = nullptr;
  std::string login_;
  clk::time_point now_;
  std::shared_ptr<dc::API> api_, plain_;
  std::shared_ptr<MemDisk> disk_ = std::make_shared<MemDisk>();
  std::shared_ptr<SimDisk> folder_ = std::make_shared<SimDisk>(disk_, gate_);
  std::unique_ptr<dc::Engine> e_;
  Instant instant_;
  std::string top_;                                        // the local folder of the own files
  std::optional<std::map<std::string, serverItem>> tree_;  // serverTree as of treeAt_
  int64_t treeAt_ = -1;

  std::map<std::string, std::string> live_;  // hash -> where the user wrote it: versions to keep
  std::set<std::string> gone_;               // hashes the other device replaced on the server
  std::set<std::string> yes_;                // local paths whose deletion the user confirmed
  std::set<std::string> yesNodes_;           // and their items' nodes
  int versions_ = 0;
  std::vector<std::string> log_, fingerprint_;
  Outcome out_;
};

Result<net::Response> SimNet::Send(const base::Context& ctx, net::Request req) {
  if (!g_.pass()) return base::Fail(errStopped);
  requests++;
  auto u = base::ParseURL(req.url);
  std::string path = u ? u->path : req.url;
  if (req.method == "POST" && !klq::testing::Guarded(path, req.headers)) unguarded.push_back(req.method + " " + path);
  std::optional<netFault> fault;
  for (auto it = faults.begin(); it != faults.end(); ++it)
    if (path.starts_with(it->path)) {
      fault = *it;
      faults.erase(it);
      break;
    }
  if (fault && !fault->after) return base::Fail(base::New("connection refused (injected)"));

  std::optional<trashed> t;
  if (req.method == "POST" && path == "/api/trash") {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    t = trashed{w_.now(), j.is_object() ? j.value("path", "") : "", 0, false};
    t->files = w_.filesAt(t->path);
    t->confirmed = w_.confirmedTrash(t->path, std::string(req.headers.Get("X-KLQ-Node")));
  }
  const bool upload = req.method == "POST" && path == "/api/upload";
  // A streamed body is kept as it goes out, for the hash of what reached the server.
  auto streamed = std::make_shared<std::string>();
  if (upload && req.source)
    req.source = [inner = std::move(req.source), streamed](std::span<char> out) -> Result<size_t> {
      auto n = inner(out);
      if (n) streamed->append(out.data(), *n);
      return n;
    };
  std::string sent = upload && !req.source ? hashOf(req.body) : std::string();
  if (req.method == "POST") posts++;
  std::string what;
  if (req.method == "POST") {
    what = req.method + " " + path + (u && !u->raw_query.empty() ? "?" + u->raw_query : "");
    if (!req.body.empty() && path != "/api/upload") what += " " + req.body;
  }
  // A connection per request: whether a kept connection was cut already is a matter of timing,
  // which a scenario must not depend on.
  req.headers.Set("Connection", "close");
  const bool stream = upload && req.source;
  auto resp = inner_->Send(ctx, std::move(req));
  if (stream) sent = hashOf(*streamed);
  if (!what.empty())
    w_.traffic(what + " -> " + (resp ? std::to_string(resp->status) : resp.error().Message()) +
               (fault ? " (answer lost)" : ""));
  if (resp && resp->status == 200) {
    if (t) trash.push_back(*t);
    if (!sent.empty()) reached.insert(sent);
  }
  if (resp && fault) {
    (void)net::ReadAll(*resp->body);
    (void)resp->body->Close();
    return base::Fail(base::New("connection reset (injected)"));
  }
  return resp;
}

bool World::startServer() {
  std::random_device rd;
  // Memory rather than disk where there is one: the server syncs every change it stores.
  std::error_code ec;
  fs::path tmp = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  dir_ = tmp / base::Sprintf("klq-sim-%d-%d%d", seed_, rd(), rd());
  fs::create_directories(dir_ / "client");
  file_ = (dir_ / "client" / "state.json").string();
  srv_ = shared(dir_);
  if (!srv_) {
    fail("the server did not start");
    return false;
  }
  srv_->ClearFaults();
  // Every scenario has an account of its own on the process's server, and a clock that starts
  // where the one before ended, so that the server's time never runs backwards.
  static int accounts = 0;
  login_ = base::Sprintf("u%d-%d", seed_, ++accounts);
  {
    std::lock_guard l(idMu);
    idPrefix = base::Sprintf("%08x", accounts);
    idCount = 0;
  }
  now_ = clk::time_point(std::chrono::seconds(serverSeconds.load() + 86400));
  tick();
  if (Error err = srv_->AddUser(login_, "pw")) {
    fail("no user: " + err.Message());
    return false;
  }
  auto token = srv_->Token(login_, kHost, "windows");
  if (!token) {
    fail("no token: " + token.error().Message());
    return false;
  }
  api_ = std::make_shared<dc::API>();
  api_->Base = srv_->Base();
  api_->Token = *token;
  api_->HTTP = net_;
  api_->Waits = &instant_;
  plain_ = std::make_shared<dc::API>(*api_);
  plain_->HTTP = dc::NewHTTP();
  auto roots = plain_->Roots(base::Context());
  if (!roots) {
    fail("no sections: " + roots.error().Message());
    return false;
  }
  for (auto& r : *roots)
    if (r.Section == "mine") top_ = r.Name;
  if (top_.empty()) {
    fail("no section of the own files");
    return false;
  }
  // A placeholder's content comes from the server when it is read.
  disk_->onFetch([this](const std::string& key, const std::string&) -> Result<std::string> {
    auto size = e_->FileSize(key);
    if (!size) return base::Fail(dc::ErrNotSynced);
    if (*size == 0) return std::string();
    auto body = e_->Open(base::Context(), key, 0, *size);
    if (!body) return base::Fail(body.error());
    auto text = net::ReadAll(**body);
    (void)(*body)->Close();
    return text;
  });
  return true;
}

void World::startClient() {
  e_ = dc::NewEngine(api_, folder_, file_);
  e_->Host = kHost;
  e_->Quiet = kQuiet;
  e_->Now = [this] { return now_; };
  e_->Verify();
}

std::map<fs::path, std::string> World::stateFiles() {
  std::map<fs::path, std::string> out;
  for (auto& f : fs::directory_iterator(dir_ / "client"))
    if (f.is_regular_file()) {
      std::ifstream in(f.path(), std::ios::binary);
      out[f.path()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  return out;
}

// The client is gone; its files are as they were at the stop. A new one starts over them.
void World::crash(std::map<fs::path, std::string> saved) {
  e_.reset();
  for (auto& f : fs::directory_iterator(dir_ / "client"))
    if (f.is_regular_file()) fs::remove(f.path());
  for (auto& [p, data] : saved) std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  gate_.stopped = false;
  gate_.at.reset();
  out_.crashes++;
  startClient();
}

std::map<std::string, serverItem> World::serverTree() {
  if (tree_ && treeAt_ == net_->posts) return *tree_;
  std::map<std::string, serverItem> out;
  auto mine = srv_->core().Mine(login_);
  if (!mine) return out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string p = todo.back();
    todo.pop_back();
    auto kids = srv_->core().List(*mine, p);
    if (!kids) continue;
    for (auto& c : (*kids)["entries"]) {
      std::string cp = dc::joinPath(p, c["name"].get<std::string>());
      bool dir = c["dir"].get<bool>();
      out[cp] = serverItem{dir, dir ? std::string() : c["hash"].get<std::string>()};
      if (dir) todo.push_back(cp);
    }
  }
  tree_ = out;
  treeAt_ = net_->posts;
  return out;
}

std::vector<World::localItem> World::local() {
  std::vector<localItem> out;
  const std::string prefix = top_ + "/";
  for (auto& p : disk_->paths()) {
    if (!p.starts_with(prefix)) continue;
    auto it = disk_->item(p);
    if (it) out.push_back(localItem{p.substr(prefix.size()), *it});
  }
  return out;
}

void World::forgo(const std::string& localPath) {
  for (auto& l : local()) {
    if (!below(l.path, localPath) || l.it.dir) continue;
    if (l.it.here) {
      if (live_.erase(hashOf(l.it.data))) aside("the user gives up " + l.it.data + " at " + l.path);
      continue;
    }
    // A placeholder without its content stands for the version it was placed for.
    if (auto w = dc::EngineSeam::where(*e_, l.it.key); w && live_.erase(w->Ent.Hash.str()))
      aside("the user gives up the placed version at " + l.path);
  }
}

void World::superseded(const std::string& serverPath) {
  for (auto& [p, it] : serverTree())
    if (!it.dir && below(p, serverPath)) gone_.insert(it.hash);
}

// --- the actions ---

void World::localStep() {
  auto items = local();
  std::vector<localItem> files, dirs;
  for (auto& l : items) (l.it.dir ? dirs : files).push_back(l);
  auto folderFor = [&](bool shallow) {
    std::vector<std::string> c{""};
    for (auto& d : dirs)
      if (!shallow || std::count(d.path.begin(), d.path.end(), '/') == 0) c.push_back(d.path);
    return any(c);
  };
  auto full = [&](const std::string& rel) { return top_ + "/" + rel; };
  auto exists = [&](const std::string& rel) { return disk_->item(full(rel)).has_value(); };
  int kind = int(pick(100));
  if (kind < 22 || files.empty()) {  // a new file
    std::string p = dc::joinPath(folderFor(false), any(kFiles));
    if (exists(p)) return;
    std::string c = content('L');
    Error err = disk_->write(full(p), c);
    note(base::Sprintf("local: new %s = %s%s", p, c, err ? " (" + err.Message() + ")" : ""));
    if (err) return;
    live_[hashOf(c)] = p;
    e_->Came({full(p)});
  } else if (kind < 42) {  // an edit
    auto& f = any(files);
    std::string c = content('L');
    std::string old = f.it.here ? hashOf(f.it.data) : std::string();
    if (!f.it.here)
      if (auto w = dc::EngineSeam::where(*e_, f.it.key)) old = w->Ent.Hash.str();
    Error err = disk_->write(full(f.path), c);
    note(base::Sprintf("local: edit %s = %s%s", f.path, c, err ? " (" + err.Message() + ")" : ""));
    if (err) return;
    live_.erase(old);
    live_[hashOf(c)] = f.path;
    e_->Touch({full(f.path)});
  } else if (kind < 49) {  // a new folder
    std::string p = dc::joinPath(folderFor(true), any(kFolders));
    if (exists(p)) return;
    note("local: mkdir " + p);
    if (disk_->mkdir(full(p))) return;
    e_->Came({full(p)});
  } else if (kind < 63) {  // a rename or a move
    auto& l = chance(75) ? any(items) : any(dirs.empty() ? items : dirs);
    std::string to;
    if (chance(50))
      to = dc::joinPath(dc::parentOf(l.path), l.it.dir ? any(kFolders) : any(kFiles));
    else {
      std::string d = folderFor(false);
      if (below(d, l.path)) return;
      to = dc::joinPath(d, l.it.name);
    }
    if (exists(to)) return;
    Error err = disk_->rename(full(l.path), full(to));
    note(base::Sprintf("local: move %s -> %s%s", l.path, to, err ? " (" + err.Message() + ")" : ""));
    if (err) return;
    e_->Touch({full(l.path)});
    e_->Came({full(to)});
  } else if (kind < 75) {  // a deletion
    auto& l = chance(70) ? any(items) : any(dirs.empty() ? items : dirs);
    note("local: delete " + l.path);
    forgo(l.path);
    if (disk_->del(full(l.path))) return;
    e_->Touch({full(l.path)});
  } else if (kind < 81) {  // pinned: the content comes here
    auto& f = any(files);
    auto got = disk_->read(full(f.path));
    note("local: pin " + f.path);
    if (!got) aside("pin failed: " + got.error().Message());
  } else if (kind < 87) {  // freed: the content goes
    auto& f = any(files);
    bool freed = false;
    disk_->edit(full(f.path), [&](MemDisk::Item& it) {
      if (!it.ours || !it.inSync || it.modified || !it.here) return;
      it.here = false;
      it.data.clear();
      freed = true;
    });
    note(base::Sprintf("local: unpin %s%s", f.path, freed ? "" : " (stays)"));
  } else if (kind < 94) {  // another program opens a file
    auto& f = any(files);
    folder_->held[base::FoldKey(full(f.path))] = full(f.path);
    note("local: hold " + f.path);
  } else {  // and closes it
    if (folder_->held.empty()) return;
    std::vector<std::string> h;
    for (auto& [up, _] : folder_->held) h.push_back(up);
    std::string up = any(h);
    std::string p = folder_->held[up];
    folder_->held.erase(up);
    note("local: release " + p.substr(top_.size() + 1));
    e_->Touch({p});
  }
}

void World::remoteStep() {
  auto tree = serverTree();
  std::vector<std::string> files, dirs{""}, all;
  for (auto& [p, it] : tree) {
    (it.dir ? dirs : files).push_back(p);
    all.push_back(p);
  }
  int kind = int(pick(100));
  Error err;
  std::string line;
  if (kind < 30 || files.empty()) {
    std::string d = any(dirs);
    std::string p = dc::joinPath(d, any(kFiles));
    if (tree.count(p) && tree[p].dir) return;
    std::string c = content('R');
    superseded(p);
    err = srv_->Put(login_, p, c);
    line = base::Sprintf("remote: put %s = %s", p, c);
  } else if (kind < 55) {
    std::string p = any(files);
    std::string c = content('R');
    superseded(p);
    err = srv_->Put(login_, p, c);
    line = base::Sprintf("remote: edit %s = %s", p, c);
  } else if (kind < 63) {
    std::string p =
        dc::joinPath(any(dirs.size() > 1 && chance(30) ? dirs : std::vector<std::string>{""}), any(kFolders));
    if (tree.count(p)) return;
    err = srv_->Mkdir(login_, p);
    line = "remote: mkdir " + p;
  } else if (kind < 82) {
    std::string p = any(all);
    std::string to;
    if (chance(50))
      to = dc::joinPath(dc::parentOf(p), tree[p].dir ? any(kFolders) : any(kFiles));
    else {
      std::string d = any(dirs);
      if (below(d, p)) return;
      auto s = p.rfind('/');
      to = dc::joinPath(d, s == std::string::npos ? p : p.substr(s + 1));
    }
    if (tree.count(to)) return;
    err = srv_->Move(login_, p, to);
    line = base::Sprintf("remote: move %s -> %s", p, to);
  } else {
    std::string p = any(all);
    superseded(p);
    err = srv_->Remove(login_, p);
    line = "remote: delete " + p;
  }
  net_->posts++;
  note(line + (err ? " (failed)" : ""));
}

void World::faultStep() {
  static const std::vector<std::string> paths = {"/api/upload", "/api/download",  "/api/sync/changes",
                                                 "/api/rename", "/api/trash",     "/api/mkdir",
                                                 "/api/files",  "/api/sync/roots"};
  static const std::vector<int> statuses = {500, 503, 507, 423, 403, 429};
  int kind = int(pick(100));
  std::string p = any(paths);
  if (kind < 35) {
    server::Fault f;
    f.path = p;
    f.status = any(statuses);
    f.count = 1 + int(pick(3));
    srv_->Inject(f);
    note(base::Sprintf("fault: %s answers %d, %d times", p, f.status, f.count));
  } else if (kind < 55) {
    server::Fault f;
    f.path = chance(50) ? "/api/download" : "/api/upload";
    f.close_after = int64_t(pick(8));
    f.count = 1 + int(pick(2));
    srv_->Inject(f);
    note(base::Sprintf("fault: %s cut after %d bytes, %d times", f.path, f.close_after, f.count));
  } else if (kind < 65) {
    server::Fault f;
    f.path = p;
    f.delay_ms = 1 + int(pick(3));
    f.count = 1 + int(pick(3));
    srv_->Inject(f);
    note(base::Sprintf("fault: %s slow, %d times", p, f.count));
  } else {
    bool after = kind >= 82;
    net_->faults.push_back(netFault{p, after});
    note(base::Sprintf("fault: %s %s", p, after ? "answer lost" : "refused"));
  }
}

void World::answer(bool quiet) {
  auto [first, sendFirst] = e_->FirstFiles();
  if (!first.empty()) {
    bool yes = quiet || chance(70);
    note(base::Sprintf("user: %s the %d files found at the first run", yes ? "sends" : "keeps", int(first.size())));
    sendFirst(yes);
  }
  auto [names, files, del] = e_->Deletions();
  if (!names.empty()) {
    int how = quiet ? 0 : int(pick(10));
    if (how < 5) {
      note(base::Sprintf("user: yes, delete %d files", files));
      for (auto& n : names) {
        yes_.insert(n);
        if (auto k = e_->At(n)) yesNodes_.insert(k->substr(k->rfind(':') + 1));
      }
      del(true);
    } else if (how < 8) {
      note(base::Sprintf("user: no, keep %d files", files));
      del(false);
    } else {
      note("user: leaves the deletion question open");
    }
  }
}

void World::pass(bool crashing) {
  std::map<fs::path, std::string> saved;
  if (crashing) {
    int64_t at = gate_.steps + 1 + int64_t(pick(40));
    gate_.at = at;
    gate_.onStop = [&] { saved = stateFiles(); };
  }
  auto [rep, err] = e_->Sync(base::Context());
  out_.passes++;
  gate_.onStop = nullptr;
  if (gate_.stopped) {
    note(base::Sprintf("crash after step %d; restart", gate_.steps));
    crash(std::move(saved));
    return;
  }
  gate_.at.reset();
  note(base::Sprintf("pass: %d changed, %d sent, %d failed%s%s", rep.Changed, rep.Sent, rep.Failed,
                     rep.Waiting ? ", waiting" : "", err ? ", ended early" : ""));
  if (err) aside("pass error: " + err.Message());
  if (rep.Err) aside("first failure: " + rep.Err.Message());
  answer(false);
}

void World::step() {
  int kind = int(pick(100));
  if (kind < 34)
    localStep();
  else if (kind < 50)
    remoteStep();
  else if (kind < 60)
    faultStep();
  else if (kind < 68)
    pass(true);
  else if (kind < 88)
    pass(false);
  else {
    auto d = chance(80)   ? std::chrono::seconds(pick(60))
             : chance(50) ? std::chrono::seconds(600 + pick(60))
                          : std::chrono::seconds(3600 * (1 + pick(5)));
    now_ += d;
    tick();
    note(base::Sprintf("time: +%ds", int(d.count())));
    return;
  }
  now_ += std::chrono::seconds(pick(8));
  tick();
}

// The quiet period: the network heals, programs close their files, the user answers every
// question with yes and sends what was kept; passes run, an hour apart, until nothing moves.
bool World::settle() {
  srv_->ClearFaults();
  net_->faults.clear();
  folder_->held.clear();
  note("quiet");
  for (int i = 0; i < 16; i++) {
    answer(true);
    if (e_->Kept() > 0) {
      note(base::Sprintf("user: sends the %d kept files", e_->Kept()));
      e_->SendKept();
    }
    auto [rep, err] = e_->Sync(base::Context());
    out_.passes++;
    note(base::Sprintf("pass: %d changed, %d sent, %d failed%s%s", rep.Changed, rep.Sent, rep.Failed,
                       rep.Waiting ? ", waiting" : "", err ? ", ended early" : ""));
    if (err) aside("pass error: " + err.Message());
    if (rep.Err) aside("first failure: " + rep.Err.Message());
    bool due = dc::EngineSeam::withLoc(*e_, [](dc::tracker& t) { return !t.dirty.empty(); });
    bool asking = !e_->FirstFiles().first.empty() || !std::get<0>(e_->Deletions()).empty();
    if (!err && rep.Changed == 0 && rep.Sent == 0 && rep.Failed == 0 && !rep.Waiting && !dc::EngineSeam::changed(*e_) &&
        !due && !asking)
      return true;
    now_ += 1h;
    tick();
  }
  fail("the client does not settle");
  explain();
  return false;
}

// What the client holds on to, and both trees, for a failure's report.
void World::explain() {
  dc::EngineSeam::withLoc(*e_, [&](dc::tracker& t) {
    for (auto& [p, at] : t.dirty)
      aside(base::Sprintf("dirty %s at %ds", p,
                          int(std::chrono::duration_cast<std::chrono::seconds>(at - now_).count())));
    for (auto& [p, r] : t.later) aside(base::Sprintf("later %s: %d tries%s", p, r.tries, r.hold ? ", held" : ""));
    for (auto& [p, text] : t.unsent) aside(base::Sprintf("unsent %s: %s", p, text));
    for (auto& [k, yes] : t.deletes) aside(base::Sprintf("deletion %s%s", k, yes ? " confirmed" : ""));
    for (auto& p : t.first) aside("first run: " + p);
    return 0;
  });
  dc::EngineSeam::withState(*e_, [&](dc::state& st) {
    for (auto& [k, p] : st.Placed) aside(base::Sprintf("placed %s at %s", k, p.Path));
    return 0;
  });
  for (auto& l : local())
    aside(base::Sprintf("here: %s%s%s%s", l.path, l.it.dir ? "/" : "", l.it.key.empty() ? " (plain)" : "",
                        l.it.dir    ? ""
                        : l.it.here ? " = " + l.it.data
                                    : " (placeholder)"));
  for (auto& [p, it] : serverTree()) aside(base::Sprintf("server: %s%s", p, it.dir ? "/" : ""));
}

// --- the checks ---

void World::check() {
  for (auto& u : net_->unguarded) fail("a server change without a precondition: " + u);

  // Deletions the user did not confirm: at most 20 files within any ten minutes.
  auto& t = net_->trash;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i].confirmed) continue;
    int sum = 0;
    for (size_t j = 0; j <= i; j++)
      if (!t[j].confirmed && t[j].at > t[i].at - kWindow) sum += t[j].files;
    if (sum > kLimit) {
      fail(base::Sprintf("%d files trashed within ten minutes without a yes, the last %s", sum, t[i].path));
      break;
    }
  }

  auto tree = serverTree();
  std::set<std::string> there;
  for (auto& [_, it] : tree)
    if (!it.dir) there.insert(it.hash);
  auto unsent = e_->Unsent();
  auto items = local();
  for (auto& [h, where] : live_) {
    if (there.count(h) || gone_.count(h)) continue;
    bool kept = false;
    for (auto& l : items)
      if (!l.it.dir && l.it.here && hashOf(l.it.data) == h && unsent.count(top_ + "/" + l.path)) kept = true;
    if (!kept) fail("a version written at " + where + " was lost");
  }

  for (auto& [p, text] : unsent) fail("not sent after the quiet period: " + p + ": " + text);

  // The folder and the server hold the same tree.
  std::map<std::string, serverItem> here;
  for (auto& l : items) {
    if (l.it.dir) {
      here[l.path] = serverItem{true, ""};
      continue;
    }
    if (!l.it.ours || !l.it.inSync) fail("not in sync after the quiet period: " + l.path);
    if (l.it.here) {
      here[l.path] = serverItem{false, hashOf(l.it.data)};
      continue;
    }
    // A placeholder without its content brings the version it was placed for when it is opened.
    auto w = dc::EngineSeam::where(*e_, l.it.key);
    if (!w || w->Ent.Size != l.it.size) fail("a placeholder of no known version: " + l.path);
    here[l.path] = serverItem{false, w ? w->Ent.Hash.str() : "<none>"};
  }
  int shown = 0;
  for (auto& [p, it] : tree) {
    auto h = here.find(p);
    if (h == here.end()) {
      if (shown++ < 8) fail("on the server only: " + p);
    } else if (!(h->second == it)) {
      if (shown++ < 8) fail("differs between the folder and the server: " + p);
    }
  }
  for (auto& [p, _] : here)
    if (!tree.count(p) && shown++ < 8) fail("in the folder only: " + p);
  if (!out_.ok) explain();
}

Outcome World::run() {
  if (!startServer()) return out_;
  // What the other device made before this computer signs in.
  int n = int(pick(7));
  for (int i = 0; i < n; i++) {
    std::string p = chance(60) ? dc::joinPath(any(kFolders), any(kFiles)) : any(kFiles);
    std::string c = content('R');
    (void)srv_->Put(login_, p, c);
    note(base::Sprintf("remote: put %s = %s", p, c));
  }
  if (chance(20)) {
    int many = 18 + int(pick(8));
    for (int i = 0; i < many; i++) (void)srv_->Put(login_, base::Sprintf("many/f%02d.txt", i), content('R'));
    note(base::Sprintf("remote: put %d files in many", many));
  }
  net_->posts++;
  startClient();
  pass(false);
  int actions = 8 + int(pick(26));
  for (int i = 0; i < actions; i++) step();
  out_.actions = actions;
  if (settle()) check();
  out_.log = std::move(log_);
  std::string all;
  for (auto& l : fingerprint_) all += l + "\n";
  out_.log.insert(out_.log.begin(), "fingerprint " + hashOf(all).substr(0, 16));
  return out_;
}

// Seeds that fail for a fault not mended yet, each with what it shows. None is in the test share; a
// range run tells their failures from new ones.
struct known {
  uint64_t seed;
  const char* shows;
};
const std::vector<known> kKnownFailing = {};

}  // namespace

const char* KnownFault(uint64_t seed) {
  for (auto& k : kKnownFailing)
    if (k.seed == seed) return k.shows;
  return nullptr;
}

Outcome Run(uint64_t seed) {
  World w(seed);
  // The engine's own log lines go into the scenario's log, where they explain a failure.
  std::mutex mu;
  auto before = base::SetLog([&](std::string_view m) {
    std::lock_guard l(mu);
    w.logged(m);
  });
  Outcome out = w.run();
  base::SetLog(before);
  return out;
}

std::string Describe(uint64_t seed, const Outcome& out) {
  std::string s = base::Sprintf("seed %d %s; replay with KLQ_SIM_SEED=%d\n", seed, out.ok ? "passed" : "failed", seed);
  for (auto& f : out.failures) s += "  " + f + "\n";
  s += "actions:\n";
  for (auto& l : out.log) s += "  " + l + "\n";
  return s;
}

}  // namespace klq::sim
