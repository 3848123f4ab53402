// The push side's costs.
//
//   push_bench passes [RUNS]
//     A push pass with nothing due (Disk calls and requests it makes, and its time), and a pass
//     over 10,000 placed files touched but unchanged (Stat calls, requests, time), over the
//     in-memory Disk and a server that answers from prepared bodies.
//   push_bench upload BASE TOKEN FILE NAME
//     One file through the engine to a running klq-server: hashed, then sent in 8 MiB chunks
//     through a resumable session, from a real folder. Prints the throughput in MiB/s, how much
//     the process's peak memory grew on the way, and the throughput of hashing the file alone.
//     tools/bench/push_upload.sh runs it beside curl.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "base/format.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/url.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "net/url.h"
#include "deskclient/engine_seam.h"
#include "support/memdisk.h"
#include "realfile.h"

namespace klq::dc {
namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

// Answers the roots and the change feed of one feed root "mine" from prepared bodies; counts.
class Prepared : public net::Client {
 public:
  std::string roots;
  std::string page;
  std::atomic<int> requests{0};

  Result<net::Response> Send(const base::Context&, net::Request req) override {
    requests++;
    auto url = base::ParseURL(req.url);
    net::Response r;
    r.status = 200;
    r.body = std::make_unique<net::StringBody>(url->path == "/api/sync/roots" ? roots : page);
    return r;
  }
};

std::string stats(std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return base::Sprintf("min %.3f  median %.3f  max %.3f %s", v.front(), med, v.back(), unit);
}

int passes(int runs) {
  constexpr int kFolders = 100, kFiles = 100;
  auto srv = std::make_shared<Prepared>();
  srv->roots = nlohmann::json{{"roots",
                               {{{"key", "mine"}, {"section", "mine"}, {"name", "Мои файлы"}, {"dir", true},
                                 {"perm", "write"}, {"feed", true}, {"rev", "1"}, {"node", "top"}}}}}
                   .dump();
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"node", "top"}, {"parent", ""}, {"name", "Мои файлы"}, {"dir", true}});
  std::vector<std::string> paths;
  for (int d = 0; d < kFolders; d++) {
    std::string dir = base::Sprintf("d%d", d);
    list.push_back({{"node", dir}, {"parent", "top"}, {"name", dir}, {"dir", true}});
    for (int f = 0; f < kFiles; f++) {
      std::string name = base::Sprintf("file %04d.txt", f);
      list.push_back({{"node", base::Sprintf("%s-%d", dir, f)}, {"parent", dir}, {"name", name}, {"size", 100 + f},
                      {"mtime", 1700000000}, {"hash", std::string(64, 'a')}});
      paths.push_back("Мои файлы/" + dir + "/" + name);
    }
  }
  srv->page = nlohmann::json{{"changes", list}, {"cursor", "1"}, {"more", false}}.dump();
  auto api = std::make_shared<API>();
  api->Base = "http://bench";
  api->Token = "t";
  api->HTTP = srv;
  auto disk = std::make_shared<testing::MemDisk>();
  auto e = NewEngine(api, disk, "");
  for (int i = 0; i < 3; i++) (void)e->Sync(base::Context());  // place, prime, settle the first run

  std::vector<double> idle, touched;
  int idleCalls = 0, idleRequests = 0, stats_ = 0, touchedRequests = 0, otherCalls = 0;
  for (int r = 0; r < runs; r++) {
    Report rep;
    disk->resetCalls();
    srv->requests = 0;
    auto t0 = clk::now();
    Error err = EngineSeam::push(*e, base::Context(), rep);
    idle.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    if (err) std::fprintf(stderr, "push: %s\n", err.Message().c_str());
    idleCalls += disk->calls();
    idleRequests += srv->requests;

    e->Touch(paths);
    disk->resetCalls();
    srv->requests = 0;
    t0 = clk::now();
    err = EngineSeam::push(*e, base::Context(), rep);
    touched.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    if (err) std::fprintf(stderr, "push: %s\n", err.Message().c_str());
    stats_ += disk->calls(testing::Op::Stat);
    otherCalls += disk->calls() - disk->calls(testing::Op::Stat);
    touchedRequests += srv->requests;
  }
  std::printf("push with nothing due (%d runs): %d Disk calls, %d requests in all; %s\n", runs, idleCalls,
              idleRequests, stats(idle, "us").c_str());
  std::printf("push over %zu touched unchanged files (%d runs): %.1f Stat calls per run (the files and the "
              "folder itself), %d other Disk calls, %d requests in all; %s\n",
              paths.size(), runs, double(stats_) / runs, otherCalls, touchedRequests, stats(touched, "ms").c_str());
  return idleCalls == 0 && idleRequests == 0 && touchedRequests == 0 && otherCalls == 0 &&
                 stats_ == runs * int(paths.size() + 1)
             ? 0
             : 1;
}

// --- a Disk over a real folder, for the upload ---

Error sysErr(const char* op, const std::string& path) {
  if (errno == ENOENT || errno == ENOTDIR) return base::Errorf("%s %s: %w", op, path, ErrNotFound);
  return base::Errorf("%s %s: %s", op, path, std::strerror(errno));
}

// Placeholders are the real items plus an identity kept in memory: enough for the engine to place
// the section folders, adopt what it sent, and read the file it sends.
class DirDisk : public Disk {
 public:
  explicit DirDisk(fs::path root) : root_(std::move(root)) {}

  Error Adopt(const std::string& p, const Entry& e, const Local& seen) override {
    auto l = Stat(p);
    if (!l) return l.error();
    if (l->Dir != seen.Dir || l->Size != seen.Size || l->MTime != seen.MTime) return ErrInUse;
    std::lock_guard g(mu_);
    ids_[p] = e.Key;
    return {};
  }
  Error Aside(const std::string& p, const std::string&) override { return base::Errorf("aside %s: not here", p); }
  std::vector<Error> Create(const std::string& dir, const std::vector<Entry>& ents) override {
    std::vector<Error> out;
    for (auto& e : ents) {
      std::string p = joinPath(dir, e.Name);
      std::error_code ec;
      if (e.Dir) fs::create_directory(full(p), ec);
      else std::ofstream(full(p)).close();
      out.push_back(ec ? base::New(ec.message()) : Error());
      std::lock_guard g(mu_);
      if (!ec) ids_[p] = e.Key;
    }
    return out;
  }
  Result<std::string> Key(const std::string& p) override {
    KLQ_TRY_ASSIGN(auto l, Stat(p));
    return l.Key;
  }
  Result<std::vector<std::string>> List(const std::string& p) override {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& d : fs::directory_iterator(full(p), ec)) out.push_back(d.path().filename().string());
    if (ec) return base::Fail(base::New(ec.message()));
    return out;
  }
  Error Move(const std::string& f, const std::string&) override { return base::Errorf("move %s: not here", f); }
  Result<std::unique_ptr<LocalFile>> Open(const std::string& p) override {
    int fd = ::open(full(p).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(sysErr("open", p));
    return std::unique_ptr<LocalFile>(new RealFile(fd));
  }
  Error Remove(const std::string& p) override {
    {
      std::lock_guard g(mu_);
      if (!ids_.erase(p)) return base::Errorf("remove %s: %w", p, ErrChangedHere);
    }
    std::error_code ec;
    fs::remove(full(p), ec);
    return ec ? base::New(ec.message()) : Error();
  }
  Error SetWrite(const std::string&, bool) override { return {}; }
  Error Sleep(const std::string&) override { return {}; }
  Result<Local> Stat(const std::string& p) override {
    struct stat s;
    if (::stat(full(p).c_str(), &s) != 0) return base::Fail(sysErr("stat", p));
    Local l;
    l.Name = p.empty() ? "" : fs::path(full(p)).filename().string();
    l.Dir = S_ISDIR(s.st_mode);
    l.Here = true;
    if (!l.Dir) {
      l.Size = s.st_size;
      l.MTime = int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
    }
    std::lock_guard g(mu_);
    if (auto it = ids_.find(p); it != ids_.end()) l.Key = it->second, l.Ours = true, l.InSync = true;
    if (p.empty()) l.Ours = l.InSync = true;
    return l;
  }
  Error Update(const std::string& p, const Entry&) override { return base::Errorf("update %s: not here", p); }

 private:
  std::string full(const std::string& p) const { return (root_ / p).string(); }
  fs::path root_;
  std::mutex mu_;
  std::map<std::string, std::string> ids_;
};

int64_t peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return 0;
}

int sendOne(const std::string& base, const std::string& token, const std::string& file, const std::string& name) {
  auto work = fs::temp_directory_path() / ("klq-push-bench-" + std::to_string(std::random_device()()));
  fs::create_directories(work / "folder");
  auto api = std::make_shared<API>();
  api->Base = base;
  api->Token = token;
  api->HTTP = NewHTTP();
  auto disk = std::make_shared<DirDisk>(work / "folder");
  auto e = NewEngine(api, disk, (work / "state.json").string());
  int rc = 0;
  for (int i = 0; i < 2 && !rc; i++)  // places the section folders, then settles the first run
    if (auto [rep, err] = e->Sync(base::Context()); err || rep.Failed) {
      std::fprintf(stderr, "setup pass: %s\n", (err ? err : rep.Err).Message().c_str());
      rc = 1;
    }
  const std::string path = "Мои файлы/" + name;
  std::error_code ec;
  fs::create_hard_link(file, work / "folder" / path, ec);
  if (ec) fs::copy_file(file, work / "folder" / path, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), ec.message().c_str());
    rc = 1;
  }
  if (!rc) {
    auto size = fs::file_size(file);
    // The hashing alone, as the engine reads the file: its share of the engine's time.
    double hashed = 0;
    {
      RealFile f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      std::vector<char> buf(1 << 20);
      base::Sha256 h;
      auto t0 = clk::now();
      for (int64_t off = 0;;) {
        auto n = f.ReadAt(buf, off);
        if (!n || *n == 0) break;
        h.Update(buf.data(), *n);
        off += int64_t(*n);
      }
      (void)h.Final();
      hashed = double(size) / std::chrono::duration<double>(clk::now() - t0).count() / 1048576;
    }
    e->Touch({path});
    int64_t before = peakKiB();
    auto t0 = clk::now();
    auto [rep, err] = e->Sync(base::Context());
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    int64_t grew = peakKiB() - before;
    if (err || rep.Failed || rep.Sent != 1) {
      std::fprintf(stderr, "upload pass: sent %d: %s\n", rep.Sent, (err ? err : rep.Err).Message().c_str());
      rc = 1;
    } else {
      std::printf("%.1f %.1f %.1f\n", double(size) / s / 1048576, double(grew) / 1024, hashed);
    }
  }
  e.reset();
  fs::remove_all(work, ec);
  return rc;
}

}  // namespace
}  // namespace klq::dc

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "passes") return klq::dc::passes(argc > 2 ? std::atoi(argv[2]) : 7);
  if (mode == "upload" && argc == 6) return klq::dc::sendOne(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr, "usage: push_bench passes [RUNS] | push_bench upload BASE TOKEN FILE NAME\n");
  return 2;
}
