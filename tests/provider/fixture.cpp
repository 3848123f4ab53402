#include "provider/fixture.h"

#include "net/http.h"

namespace klq::provider::testing {

// A slice of a file's content; with the engine gated, the first read waits for a release.
class GateBody final : public net::Body {
 public:
  GateBody(FakeEngine& e, const base::Context& ctx, std::string data, bool gated)
      : e_(e), ctx_(ctx), data_(std::move(data)), gated_(gated) {
    hook_ = ctx_.OnDone([this] {
      std::lock_guard l(e_.mu_);
      e_.cv_.notify_all();
    });
  }
  ~GateBody() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    if (gated_) {
      std::unique_lock l(e_.mu_);
      e_.cv_.wait(l, [&] { return e_.released_ > 0 || ctx_.Done(); });
      if (ctx_.Done()) return base::Fail(ctx_.Err());
      e_.released_--;
      gated_ = false;
    }
    if (ctx_.Done()) return base::Fail(ctx_.Err());
    size_t n = std::min(buf.size(), data_.size() - at_);
    if (e_.link && e_.rate > 0 && n > 0) {
      n = std::min(n, size_t(e_.rate));
      e_.link->Advance(std::chrono::seconds(1));
    }
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard l(e_.mu_);
    e_.now_--;
    e_.cv_.notify_all();
  }

 private:
  FakeEngine& e_;
  base::Context ctx_;
  std::string data_;
  bool gated_;
  size_t at_ = 0;
  bool closed_ = false;
  base::Hook hook_;
};

Result<std::unique_ptr<net::Body>> FakeEngine::Open(const base::Context& ctx, const std::string& key, int64_t offset,
                                                    int64_t length) {
  int n;
  std::string data;
  {
    std::lock_guard l(mu_);
    n = opens_++;
    openThreads_.insert(std::this_thread::get_id());
    cv_.notify_all();
    auto it = files.find(key);
    if (it == files.end()) return base::Fail(dc::ErrNotSynced);
    data = it->second.substr(size_t(offset), size_t(length));
  }
  if (fail)
    if (Error e = fail(key, n)) return base::Fail(e);
  {
    std::lock_guard l(mu_);
    now_++;
    cv_.notify_all();
  }
  return std::unique_ptr<net::Body>(std::make_unique<GateBody>(*this, ctx, std::move(data), gated));
}

void ProviderTest::SetUp() {
  old_ = base::SetLog([this](std::string_view m) {
    std::lock_guard l(logMu_);
    log_.emplace_back(m);
  });
  hooks.nudge = [this] { nudges++; };
  d = disk::newDisk(sim, kRoot, hooks);
  ASSERT_FALSE(d->registerRoot());
  ASSERT_FALSE(d->connect(eng));
  ASSERT_TRUE(sim->WaitWatching());
}

void ProviderTest::TearDown() {
  // Every request the platform sent has its answer: a program never hangs on the provider.
  eng->release();
  EXPECT_TRUE(eventually([&] { return sim->Pending().empty(); })) << ::testing::PrintToString(sim->Pending());
  EXPECT_TRUE(sim->Expired().empty()) << ::testing::PrintToString(sim->Expired());
  d->disconnect();
  eng->release();
  sim->Stop();
  d->wait();
  base::SetLog(old_);
}

std::string ProviderTest::at(const std::string& rel) {
  std::string p = std::string(kRoot) + (rel.empty() ? "" : "\\" + rel);
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

void ProviderTest::place(const std::string& dir, const std::vector<dc::Entry>& ents) {
  auto errs = d->Create(dir, ents);
  for (auto& e : errs) ASSERT_FALSE(e) << e.Message();
}

dc::Entry ProviderTest::file(const std::string& key, const std::string& name, int64_t size, bool write) {
  dc::Entry e;
  e.Key = key;
  e.Name = name;
  e.Size = size;
  e.MTime = 1700000000;
  e.Write = write;
  return e;
}

dc::Entry ProviderTest::folder(const std::string& key, const std::string& name, bool lazy) {
  dc::Entry e;
  e.Key = key;
  e.Name = name;
  e.Dir = true;
  e.Lazy = lazy;
  e.Write = true;
  return e;
}

std::vector<Sim::Answer> ProviderTest::transfers(winsys::CF_TRANSFER_KEY key) {
  std::vector<Sim::Answer> out;
  for (auto& a : sim->Answers())
    if (a.type == winsys::CF_OPERATION_TYPE_TRANSFER_DATA && a.transfer == key) out.push_back(a);
  return out;
}

bool ProviderTest::settled(winsys::CF_TRANSFER_KEY key, int64_t bytes) {
  return sim->WaitAnswers([&](const std::vector<Sim::Answer>& as) {
    int64_t n = 0;
    for (auto& a : as) {
      if (a.type != winsys::CF_OPERATION_TYPE_TRANSFER_DATA || a.transfer != key) continue;
      if (a.status != 0) return true;
      n += a.length;
    }
    return n >= bytes;
  });
}

std::vector<std::string> ProviderTest::logged() {
  std::lock_guard l(logMu_);
  return log_;
}

}  // namespace klq::provider::testing
