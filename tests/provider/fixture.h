// The provider on a simulated volume, with an engine whose answers a test writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "provider/disk.h"
#include "support/eventually.h"
#include "winsys/sim/sim.h"

namespace klq::provider::testing {

using winsys::Sim;

// Content from a map; Open can be made to fail or to wait until the test lets it go.
class FakeEngine final : public dc::FolderEngine {
 public:
  using call = dc::Departure;

  // --- what the test sets ---
  std::map<std::string, std::string> files;  // key -> content
  std::function<Error(const std::string& key, int open)> fail;  // the n-th Open's error (0-based)
  bool gated = false;                                            // bodies wait for release()
  base::ManualClock* link = nullptr;  // with rate: a link that gives `rate` bytes a second on this clock
  int64_t rate = 0;
  std::vector<std::string> paths;
  std::function<bool(const call&)> allow = [](const call&) { return true; };
  dc::Loaded loaded;
  Error loadErr;
  std::vector<std::string> lost;  // what Gave returns

  // --- what the provider did ---
  int opens() {
    std::lock_guard l(mu_);
    return opens_;
  }
  int streaming() {
    std::lock_guard l(mu_);
    return now_;
  }
  // Waits until at least n bodies are open.
  bool waitStreaming(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return now_ >= n; });
  }
  bool waitOpens(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return opens_ >= n; });
  }
  void release(int n = 1000) {
    std::lock_guard l(mu_);
    released_ += n;
    cv_.notify_all();
  }
  std::vector<std::string> touched() {
    std::lock_guard l(mu_);
    return touched_;
  }
  std::vector<std::string> came() {
    std::lock_guard l(mu_);
    return came_;
  }
  int touchAll() {
    std::lock_guard l(mu_);
    return touchAll_;
  }
  bool waitTouchAll(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return touchAll_ >= n; });
  }
  bool waitTouched(const std::string& path) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20),
                        [&] { return std::find(touched_.begin(), touched_.end(), path) != touched_.end(); });
  }
  std::vector<call> allowed() {
    std::lock_guard l(mu_);
    return allowed_;
  }
  // How many threads the downloads ran on.
  size_t openThreads() {
    std::lock_guard l(mu_);
    return openThreads_.size();
  }
  int loads() {
    std::lock_guard l(mu_);
    return loads_;
  }

  // --- dc::FolderEngine ---
  Result<std::unique_ptr<net::Body>> Open(const base::Context& ctx, const std::string& key, int64_t offset,
                                          int64_t length) override;
  std::pair<dc::Loaded, Error> Load(const base::Context&, const std::string&) override {
    std::lock_guard l(mu_);
    loads_++;
    return {loaded, loadErr};
  }
  std::vector<std::string> Gave(const std::string&) override {
    std::lock_guard l(mu_);
    gaves_++;
    return lost;
  }
  int gaves() {
    std::lock_guard l(mu_);
    return gaves_;
  }
  bool Holds(const std::string&, const std::string&) override { return false; }
  std::optional<int64_t> FileSize(const std::string& key) override {
    std::lock_guard l(mu_);
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return int64_t(it->second.size());
  }
  std::vector<std::string> Paths() override { return paths; }
  void Touch(const std::vector<std::string>& p) override {
    std::lock_guard l(mu_);
    touched_.insert(touched_.end(), p.begin(), p.end());
    cv_.notify_all();
  }
  void Came(const std::vector<std::string>& p) override {
    std::lock_guard l(mu_);
    came_.insert(came_.end(), p.begin(), p.end());
  }
  void TouchAll() override {
    std::lock_guard l(mu_);
    touchAll_++;
    cv_.notify_all();
  }
  bool Allow(const call& c) override {
    {
      std::lock_guard l(mu_);
      allowed_.push_back(c);
    }
    return allow(c);
  }

 private:
  friend class GateBody;
  std::mutex mu_;
  std::condition_variable cv_;
  int opens_ = 0, now_ = 0, released_ = 0, touchAll_ = 0, loads_ = 0, gaves_ = 0;
  std::vector<std::string> touched_, came_;
  std::vector<call> allowed_;
  std::set<std::thread::id> openThreads_;
};

using klq::testing::eventually;

inline constexpr char kRoot[] = "C:\\Users\\me\\KL&Q";

// A connected provider on a fresh volume.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The absolute path of a path inside the folder.
  static std::string at(const std::string& rel);
  // Creates placeholders through the disk; every slot must succeed.
  void place(const std::string& dir, const std::vector<dc::Entry>& ents);
  static dc::Entry file(const std::string& key, const std::string& name, int64_t size, bool write = true);
  static dc::Entry folder(const std::string& key, const std::string& name, bool lazy = false);
  // The TRANSFER_DATA answers of a transfer.
  std::vector<Sim::Answer> transfers(winsys::CF_TRANSFER_KEY key);
  // Waits until the answers of a transfer cover `bytes`, or one of them fails.
  bool settled(winsys::CF_TRANSFER_KEY key, int64_t bytes);
  std::vector<std::string> logged();

  std::shared_ptr<Sim> sim = std::make_shared<Sim>();
  std::shared_ptr<FakeEngine> eng = std::make_shared<FakeEngine>();
  std::shared_ptr<disk> d;
  std::atomic<int> nudges{0};
  Hooks hooks;

 private:
  std::mutex logMu_;
  std::vector<std::string> log_;
  base::LogSink old_;
};

}  // namespace klq::provider::testing
