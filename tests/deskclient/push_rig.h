// The push side against the reference server in the test process: an engine over an in-memory
// folder whose user edits, moves and deletes, and the checks every story ends with: no version
// the user had is lost, and nothing on the server changed without a precondition.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/hash.h"
#include "base/url.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "engine_seam.h"
#include "net/client.h"
#include "server/server.h"
#include "support/guards.h"
#include "support/test_server.h"
#include "support/memdisk.h"

namespace klq::dc::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using klq::testing::MemDisk;
using klq::testing::Op;

inline const std::string M = "Мои файлы";
inline const std::string S = "Общие папки";
inline const std::string I = "Доступные мне";

// Passes requests on; keeps "METHOD /path" of each with the body bytes it carried, and every
// request that would change the server without a precondition.
class Recorder : public net::Client {
 public:
  explicit Recorder(std::shared_ptr<net::Client> inner) : inner_(std::move(inner)) {}
  Result<net::Response> Send(const base::Context& ctx, net::Request req) override {
    auto u = base::ParseURL(req.url);
    const std::string line = req.method + " " + (u ? u->path : req.url);
    {
      std::lock_guard l(m_);
      calls_.push_back(line);
      bytes_[line] += req.source ? req.source_length : int64_t(req.body.size());
      if (req.method == "POST" && !klq::testing::Guarded(u ? u->path : "", req.headers)) unguarded_.push_back(line);
    }
    auto resp = inner_->Send(ctx, std::move(req));
    if (answered) answered(line);
    return resp;
  }
  // Runs on the sending thread once the server answered a request ("METHOD /path").
  std::function<void(const std::string&)> answered;
  // Requests since the last clear, as "METHOD /path".
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  // How many requests since the last clear changed something: uploads, folders, renames, trash.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (c.starts_with("POST ")) out.push_back(c);
    return out;
  }
  int64_t bytes(const std::string& line) {
    std::lock_guard l(m_);
    return bytes_[line];
  }
  std::vector<std::string> unguarded() {
    std::lock_guard l(m_);
    return unguarded_;
  }
  void clear() {
    std::lock_guard l(m_);
    calls_.clear();
    bytes_.clear();
  }

 private:
  std::shared_ptr<net::Client> inner_;
  std::mutex m_;
  std::vector<std::string> calls_;
  std::map<std::string, int64_t> bytes_;
  std::vector<std::string> unguarded_;
};

// Waits between upload retries end at once.
class Instant final : public base::Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  std::pair<base::Context, base::CancelFunc> WithTimeout(const base::Context& parent,
                                                         std::chrono::nanoseconds) override {
    auto [c, cancel] = base::WithCancel(parent);
    cancel();
    return {c, cancel};
  }
};

class PushRig : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<Recorder> http;
  std::shared_ptr<API> api;
  std::shared_ptr<MemDisk> disk = std::make_shared<MemDisk>();
  std::shared_ptr<Disk> folder;  // what the engine is given: disk unless a test wraps it
  std::unique_ptr<Engine> e;
  std::string file;
  Instant instant;
  std::chrono::system_clock::time_point clock{std::chrono::seconds(1700000000)};
  std::chrono::nanoseconds quiet = 0s;

  void SetUp() override {
    std::string token;
    ASSERT_NO_FATAL_FAILURE(klq::testing::StartTestServer("klq-push-", dir, srv, token));
    file = (dir / "state.json").string();
    http = std::make_shared<Recorder>(NewHTTP());
    api = std::make_shared<API>();
    api->Base = srv->Base();
    api->Token = token;
    api->HTTP = http;
    api->Waits = &instant;
    // A placeholder's content comes from the server when it is read.
    disk->onFetch([this](const std::string& key, const std::string&) -> Result<std::string> {
      auto size = e->FileSize(key);
      if (!size) return base::Fail(ErrNotSynced);
      if (*size == 0) return std::string();
      auto body = e->Open(base::Context(), key, 0, *size);
      if (!body) return base::Fail(body.error());
      auto text = net::ReadAll(**body);
      (void)(*body)->Close();
      return text;
    });
  }
  void TearDown() override {
    e.reset();
    if (srv) {
      EXPECT_FALSE(srv->Stop());
    }
    srv.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Starts over with a new server, folder and state, for the next row of a table.
  void fresh() {
    TearDown();
    disk = std::make_shared<MemDisk>();
    SetUp();
  }

  // A new engine over the saved state and the same folder, as after a restart.
  void start() {
    e = NewEngine(api, folder ? folder : disk, file);
    e->Host = "DESKTOP-7";
    e->Quiet = quiet;
    e->Now = [this] { return clock; };
    e->Verify();
  }
  Report sync() {
    auto [rep, err] = e->Sync(base::Context());
    EXPECT_FALSE(err) << err.Message();
    return rep;
  }
  // Passes until nothing more happens; the reports' failures are returned joined.
  std::string settle() {
    std::string failed;
    for (int i = 0; i < 8; i++) {
      auto r = sync();
      if (r.Failed) failed += r.Err.Message() + "; ";
      bool due = EngineSeam::withLoc(*e, [](tracker& t) { return !t.dirty.empty(); });
      if (r.Changed == 0 && r.Sent == 0 && !r.Waiting && !EngineSeam::changed(*e) && !due) return failed;
      clock += 1min;
    }
    ADD_FAILURE() << "the engine does not settle";
    return failed;
  }
  // Signs in, places the server's files, settles, and answers the first-run question with yes.
  void ready() {
    start();
    EXPECT_EQ(settle(), "");
    http->clear();
    disk->resetCalls();
  }

  // --- the user ---
  void write(const std::string& path, const std::string& data) {
    ASSERT_FALSE(disk->write(path, data)) << path;
    e->Touch({path});
    versions.push_back(data);
  }
  void mkdir(const std::string& path) {
    ASSERT_FALSE(disk->mkdir(path)) << path;
    e->Came({path});
  }
  void rename(const std::string& from, const std::string& to) {
    ASSERT_FALSE(disk->rename(from, to)) << from;
    e->Touch({from});
    e->Came({to});
  }
  void del(const std::string& path) {
    ASSERT_FALSE(disk->del(path)) << path;
    e->Touch({path});
  }

  // --- what the server holds ---
  // Files of ann's sections: path (section name / server path) -> content hash.
  std::map<std::string, std::string> serverFiles() {
    std::map<std::string, std::string> out;
    auto plain = std::make_shared<API>(*api);
    plain->HTTP = NewHTTP();
    auto roots = plain->Roots(base::Context());
    if (!roots) {
      ADD_FAILURE() << roots.error().Message();
      return out;
    }
    for (auto& r : *roots) {
      std::vector<std::string> todo{""};
      while (!todo.empty()) {
        std::string p = todo.back();
        todo.pop_back();
        auto kids = plain->List(base::Context(), r, p);
        if (!kids) continue;
        for (auto& c : *kids) {
          std::string cp = p.empty() ? c.Name : p + "/" + c.Name;
          if (c.Dir) todo.push_back(cp);
          else out[r.Name + "/" + cp] = c.Hash.str();
        }
      }
    }
    return out;
  }
  std::string onServer(const std::string& path) {
    auto f = serverFiles();
    auto it = f.find(path);
    return it == f.end() ? "<none>" : it->second;
  }
  static std::string hashOf(const std::string& data) { return base::Sha256Hex(data); }

  // Every version the user wrote is on the server, or still in the folder and listed as not sent;
  // no request changed the server without a precondition.
  void nothingLost() {
    std::set<std::string> there;
    for (auto& [_, h] : serverFiles()) there.insert(h);
    auto unsent = e->Unsent();
    for (auto& v : versions) {
      if (there.count(hashOf(v))) continue;
      bool here = false;
      for (auto& p : disk->paths()) {
        auto it = disk->item(p);
        if (it && !it->dir && it->here && it->data == v && unsent.count(p)) here = true;
      }
      EXPECT_TRUE(here) << "a version was lost: \"" << v << "\"";
    }
    EXPECT_THAT(http->unguarded(), ::testing::IsEmpty());
  }
  // A version that the story removes on purpose.
  void forgo(const std::string& data) { std::erase(versions, data); }

  std::vector<std::string> versions;  // every content the user wrote
};

}  // namespace klq::dc::testing
