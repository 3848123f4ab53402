// The sync engine's costs: a first pass over a feed root of 100,000 items into the in-memory
// Disk; an idle pass over 1,000,000 placed items with an unchanged rev; Save and NewEngine of
// that state, and the memory it takes; Save and load also step by step.
//
//   engine_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

#include "base/format.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "base/url.h"
#include "net/url.h"
#include "support/memdisk.h"

namespace klq::dc {
namespace {

namespace fs = std::filesystem;

// Answers the roots and the change feed of one feed root "mine" from prepared bodies.
class Server : public net::Client {
 public:
  std::string roots;
  std::vector<std::string> pages;  // change feed pages; cursor i+1 follows page i
  std::atomic<int> requests{0};

  Result<net::Response> Send(const base::Context&, net::Request req) override {
    requests++;
    auto url = base::ParseURL(req.url);
    net::Response r;
    r.status = 200;
    if (url->path == "/api/sync/roots") {
      r.body = std::make_unique<net::StringBody>(roots);
    } else {
      auto q = net::ParseQuery(url->raw_query);
      size_t at = q.Get("cursor").empty() ? 0 : std::stoul(q.Get("cursor"));
      r.body = std::make_unique<net::StringBody>(pages.at(at));
    }
    return r;
  }
};

// A Disk that does nothing and counts: for passes that must not touch the folder.
class NullDisk : public Disk {
 public:
  std::atomic<int> calls{0};
  Error Adopt(const std::string&, const Entry&, const Local&) override { return count(); }
  Error Aside(const std::string&, const std::string&) override { return count(); }
  std::vector<Error> Create(const std::string&, const std::vector<Entry>& e) override {
    (void)count();  // counted only: it never fails
    return std::vector<Error>(e.size());
  }
  Result<std::string> Key(const std::string&) override { return Fail(count(ErrNotFound)); }
  Result<std::vector<std::string>> List(const std::string&) override { return Fail(count(ErrNotFound)); }
  Error Move(const std::string&, const std::string&) override { return count(); }
  Result<std::unique_ptr<LocalFile>> Open(const std::string&) override { return Fail(count(ErrNotFound)); }
  Error Remove(const std::string&) override { return count(); }
  Error SetWrite(const std::string&, bool) override { return count(); }
  Error Sleep(const std::string&) override { return count(); }
  Result<Local> Stat(const std::string&) override { return Fail(count(ErrNotFound)); }
  Error Update(const std::string&, const Entry&) override { return count(); }

 private:
  Error count(Error e = {}) {
    calls++;
    return e;
  }
};

std::string hex(std::mt19937_64& rng, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s(size_t(n), '0');
  for (auto& c : s) c = d[rng() & 15];
  return s;
}

Root mine() {
  Root r;
  r.Key = "mine", r.Section = "mine", r.Name = "Мои файлы", r.Dir = true, r.Perm = "write", r.Feed = true;
  r.Rev = "1", r.Node = "top";
  return r;
}

nlohmann::json rootJSON(const Root& r) {
  return {{"key", r.Key},   {"section", r.Section}, {"name", r.Name}, {"dir", r.Dir},
          {"perm", r.Perm}, {"feed", r.Feed},       {"rev", r.Rev},   {"share", r.Share},
          {"link", r.Link}, {"disk", r.Disk},       {"node", r.Node}, {"offline", r.Offline}};
}

// A tree of folders × files: node ids and hashes as a server gives them (16 and 64 hex digits).
std::vector<Change> tree(int folders, int files) {
  std::mt19937_64 rng(7);
  std::vector<Change> out;
  out.push_back(Change{"top", "", "Мои файлы", true, 0, 0, "", false});
  for (int d = 0; d < folders; d++) {
    std::string dir = hex(rng, 16);
    out.push_back(Change{dir, "top", base::Sprintf("folder %04d", d), true, 0, 1700000000, "", false});
    for (int f = 0; f < files; f++)
      out.push_back(Change{hex(rng, 16), dir, base::Sprintf("document %06d.txt", f), false, 1000 + f,
                           1700000000 + f, hex(rng, 64), false});
  }
  return out;
}

std::shared_ptr<Server> serve(const std::vector<Change>& nodes) {
  auto s = std::make_shared<Server>();
  s->roots = nlohmann::json{{"roots", {rootJSON(mine())}}}.dump();
  for (size_t i = 0; i < nodes.size(); i += 5000) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t k = i; k < std::min(nodes.size(), i + 5000); k++) {
      auto& c = nodes[k];
      list.push_back({{"node", c.Node}, {"parent", c.Parent}, {"name", c.Name}, {"dir", c.Dir}, {"size", c.Size},
                      {"mtime", c.MTime}, {"hash", c.Hash}, {"gone", false}});
    }
    bool more = i + 5000 < nodes.size();
    s->pages.push_back(nlohmann::json{{"changes", list}, {"cursor", std::to_string(s->pages.size() + 1)}, {"more", more}}.dump());
  }
  return s;
}

std::shared_ptr<API> client(std::shared_ptr<Server> s) {
  auto a = std::make_shared<API>();
  a->Base = "http://bench";
  a->Token = "t";
  a->HTTP = std::move(s);
  return a;
}

fs::path scratch() {
  auto d = fs::temp_directory_path() / ("klq-engine-bench-" + std::to_string(std::random_device()()));
  fs::create_directories(d);
  return d;
}

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_FirstPass100k(benchmark::State& st) {
  auto nodes = tree(100, 1000);  // 100,100 items below the top
  auto srv = serve(nodes);
  auto dir = scratch();
  for (auto _ : st) {
    st.PauseTiming();
    auto disk = std::make_shared<klq::testing::MemDisk>();
    auto file = (dir / "state.json").string();
    RemoveState(file);
    auto e = NewEngine(client(srv), disk, file);
    st.ResumeTiming();
    auto [rep, err] = e->Sync(base::Context());
    st.PauseTiming();
    if (err || rep.Failed || rep.Changed < 100000) st.SkipWithError("the pass failed");
    st.counters["placed"] = double(rep.Changed);
    e.reset();
    disk.reset();
    st.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FirstPass100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// One million placed files and their feed nodes, written as a state file once.
struct Million {
  fs::path dir = scratch();
  std::string file = (dir / "state.json").string();
  std::shared_ptr<Server> srv = std::make_shared<Server>();
  Million() {
    srv->roots = nlohmann::json{{"roots", {rootJSON(mine())}}}.dump();
    auto nodes = tree(1000, 999);  // 1,000,000 items below the top
    state s;
    s.Roots["mine"] = mine();
    s.Primed = true;
    auto& f = s.Feeds["mine"];
    f.Cursor = "1";
    f.Rev = "1";
    f.Nodes.reserve(nodes.size());
    std::unordered_map<std::string, std::string> paths;
    paths["top"] = "Мои файлы";
    s.Placed.reserve(nodes.size());
    for (auto& c : nodes) {
      f.Nodes[c.Node] = c;
      if (c.Parent.empty()) {
        s.Placed["r:mine"] = placed{"Мои файлы", Entry{"r:mine", "Мои файлы", true, false, 0, 0, "", false}};
        continue;
      }
      std::string path = paths[c.Parent] + "/" + c.Name;
      if (c.Dir) paths[c.Node] = path;
      std::string key = "n:mine:" + c.Node;
      Entry e{key, c.Name, c.Dir, false, c.Dir ? 0 : c.Size, c.Dir ? 0 : c.MTime, c.Dir ? "" : c.Hash, !c.Dir};
      s.Placed[key] = placed{path, e};
    }
    for (auto& [sec, name] : {std::pair{"s:shares", "Общие папки"}, std::pair{"s:inbox", "Доступные мне"}})
      s.Placed[sec] = placed{name, Entry{sec, name, true, false, 0, 0, "", false}};
    if (Error err = writeAtomic(file, packState(s))) {  // as Save writes it
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      std::exit(1);
    }
  }
  ~Million() { fs::remove_all(dir); }
};

Million& million() {
  static Million m;
  return m;
}

void BM_NewEngine1M(benchmark::State& st) {
  auto& m = million();
  auto disk = std::make_shared<NullDisk>();
  for (auto _ : st) {
    size_t before = heapInUse();
    auto e = NewEngine(client(m.srv), disk, m.file);
    st.PauseTiming();
    size_t items = EngineSeam::withState(*e, [](state& s) { return s.Placed.size(); });
    st.counters["items"] = double(items);
    st.counters["bytes/item"] = double(heapInUse() - before) / double(items);
    e.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_NewEngine1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Save1M(benchmark::State& st) {
  auto& m = million();
  auto disk = std::make_shared<NullDisk>();
  auto e = NewEngine(client(m.srv), disk, m.file);
  std::vector<std::string> keys = EngineSeam::withState(*e, [](state& s) {
    std::vector<std::string> out;
    for (auto& kv : std::as_const(s.Placed)) out.push_back(kv.first);
    return out;
  });
  // Meanwhile a writer, as a provider callback would, changes one record every 200 us. Three
  // figures: the longest stretch Save itself held mu (timed inside the lock), the longest the
  // writer waited for mu, and the longest the writer then held it (a change that copies a block
  // aside for the encoders first). A writer's wait includes the times the system put it or the
  // holder off its core, which on a loaded machine are the larger part.
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double saveHeld = 0, waited = 0, held = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto mine = EngineSeam::where(*e, "r:mine");
    EngineSeam::put(*e, "r:mine", mine->Path, mine->Ent);  // the state is dirty again
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::mt19937_64 rng(1);
      while (!stop) {
        const std::string& key = keys[rng() % keys.size()];
        auto t0 = clock::now();
        clock::time_point t1, t2;
        EngineSeam::withState(*e, [&](state& s) {
          t1 = clock::now();
          s.Placed.find(key)->second.Ent.MTime++;
          t2 = clock::now();
        });
        waited = std::max(waited, ms(t1 - t0));
        held = std::max(held, ms(t2 - t1));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    st.ResumeTiming();
    if (e->Save()) st.SkipWithError("save failed");
    st.PauseTiming();
    stop = true;
    writer.join();
    saveHeld = std::max(saveHeld, ms(EngineSeam::saveHeld(*e)));
    st.ResumeTiming();
  }
  st.counters["file MB"] = double(fs::file_size(m.file)) / 1e6;
  st.counters["save holds ms"] = saveHeld;
  st.counters["writer waits ms"] = waited;
  st.counters["writer holds ms"] = held;
}
BENCHMARK(BM_Save1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// Save in its two steps, each timed on its own: encoding with compressing, and writing with its flush.
void BM_SaveSteps1M(benchmark::State& st) {
  auto& m = million();
  auto disk = std::make_shared<NullDisk>();
  auto e = NewEngine(client(m.srv), disk, m.file);
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double pack = 0, write = 0;
  for (auto _ : st) {
    auto t0 = clock::now();
    auto packed = EngineSeam::withState(*e, [](state& s) { return packState(s); });
    auto t1 = clock::now();
    if (writeAtomic(m.file, packed)) st.SkipWithError("save failed");
    auto t2 = clock::now();
    pack += ms(t1 - t0), write += ms(t2 - t1);
    size_t bytes = 0;
    for (auto& p : packed) bytes += p.size();
    st.counters["file MB"] = double(bytes) / 1e6;
  }
  double n = double(st.iterations());
  st.counters["encode+compress ms"] = pack / n;
  st.counters["write ms"] = write / n;
}
BENCHMARK(BM_SaveSteps1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// NewEngine in its steps: reading the file, then decompressing with decoding; the index is the rest.
void BM_LoadSteps1M(benchmark::State& st) {
  auto& m = million();
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double rd = 0, decode = 0;
  for (auto _ : st) {
    auto t0 = clock::now();
    std::string data;
    {
      std::ifstream in(m.file, std::ios::binary);
      data.resize(size_t(fs::file_size(m.file)));
      in.read(data.data(), std::streamsize(data.size()));
    }
    auto t1 = clock::now();
    state s;
    if (unpackState(data, s)) st.SkipWithError("load failed");
    auto t2 = clock::now();
    rd += ms(t1 - t0), decode += ms(t2 - t1);
    st.PauseTiming();
    s = state{};
    st.ResumeTiming();
  }
  double n = double(st.iterations());
  st.counters["read ms"] = rd / n;
  st.counters["unpack+decode ms"] = decode / n;
}
BENCHMARK(BM_LoadSteps1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IdlePass1M(benchmark::State& st) {
  auto& m = million();
  auto disk = std::make_shared<NullDisk>();
  auto e = NewEngine(client(m.srv), disk, m.file);
  // The first pass after a start applies once; from then on nothing is owed.
  for (int i = 0; i < 3 && EngineSeam::changed(*e); i++) e->Sync(base::Context());
  if (EngineSeam::changed(*e)) st.SkipWithError("the engine does not settle");
  e->Sync(base::Context());  // the first pass after an apply also frees what the apply built
  int calls = disk->calls, requests = m.srv->requests;
  for (auto _ : st) {
    auto [rep, err] = e->Sync(base::Context());
    if (err || rep.Changed) st.SkipWithError("the idle pass did something");
  }
  st.counters["requests/pass"] = double(m.srv->requests - requests) / double(st.iterations());
  st.counters["disk calls/pass"] = double(disk->calls - calls) / double(st.iterations());
}
BENCHMARK(BM_IdlePass1M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klq::dc

BENCHMARK_MAIN();
