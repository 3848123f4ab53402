// The engine on the provider on the simulated volume against a hostile server: the Windows side of
// names and times, whose code is not the Linux folder's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "provider/fixture.h"
#include "support/hostile_server.h"

namespace klq::provider::testing {
namespace {

using klq::testing::HostileServer;
using namespace winsys;

const std::string M = "Мои файлы";

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

class HostileOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = std::make_shared<dc::API>();
    api->Base = srv.Base();
    api->Token = "t";
    api->HTTP = dc::NewHTTP();
    d = disk::newDisk(sim, kRoot);
    e = dc::NewEngine(api, d, "");
    ASSERT_FALSE(d->registerRoot());
    ASSERT_FALSE(d->connect(e));
    ASSERT_TRUE(sim->WaitWatching());
    e->Verify();
  }
  void TearDown() override {
    d->disconnect();
    sim->Stop();
    d->wait();
    e.reset();
  }
  dc::Report sync() {
    auto [rep, err] = e->Sync(base::Context());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(rep.Failed, 0) << rep.Err.Message();
    d->look(rep.Placed);
    return rep;
  }
  static std::string at(const std::string& rel) {
    std::string p = std::string(kRoot) + "\\" + rel;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  int64_t sent() const { return srv.Hits("/api/upload") + srv.Hits("/api/rename") + srv.Hits("/api/trash"); }

  HostileServer srv;
  std::shared_ptr<Sim> sim = std::make_shared<Sim>();
  std::shared_ptr<disk> d;
  std::shared_ptr<dc::Engine> e;
};

// Windows counts a name's UTF-16 units: of the names too long for Linux only the one past 240
// units is clipped, and each is shown and read.
TEST_F(HostileOnSim, LongNamesAreClippedByUnits) {
  const std::string emoji = "\U0001F600";
  const std::pair<std::string, std::string> names[] = {{rep("я", 200), rep("я", 200)},
                                                       {rep("€", 100), rep("€", 100)},
                                                       {rep(emoji, 300) + ".txt", rep(emoji, 118) + ".txt"}};
  for (auto& [name, _] : names) srv.Put("mine", "long/" + name, name.substr(0, 8));
  sync();
  for (auto& [name, local] : names) {
    EXPECT_THAT(sim->Tree(at(M + "/long")), ::testing::Contains(local));
    EXPECT_EQ(sim->Read(at(M + "/long/" + local)).value_or("?"), name.substr(0, 8));
  }
  EXPECT_EQ(sync().Changed, 0);
  EXPECT_EQ(sent(), 0);
}

// Times past what a file time or the engine's nanoseconds hold are taken as the latest they hold:
// the files are placed and read, their times read back, and nothing is sent.
TEST_F(HostileOnSim, TimesBeyondWhatTheVolumeHoldsAreClamped) {
  const int64_t latest = INT64_MAX / 100 * 100;  // nanoseconds of a file time in 2262
  const std::pair<int64_t, int64_t> times[] = {{INT64_MAX, latest},
                                               {100'000'000'000, latest},
                                               {9'223'372'037, latest},
                                               {1'700'000'000, 1'700'000'000'000'000'000}};
  for (auto [t, _] : times) srv.Put("mine", "t/" + std::to_string(t), "x", t);
  srv.Put("mine", "t/before", "x", INT64_MIN);
  sync();
  for (auto [t, want] : times) {
    SCOPED_TRACE(t);
    const std::string rel = M + "/t/" + std::to_string(t);
    auto l = d->Stat(rel);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(l->MTime, want);
    EXPECT_EQ(sim->Read(at(rel)).value_or("?"), "x");
  }
  EXPECT_EQ(sim->Read(at(M + "/t/before")).value_or("?"), "x");
  EXPECT_EQ(sync().Changed, 0);
  EXPECT_EQ(sent(), 0);
}

// A download that stalls (the head sent, no body) ends when the provider is disconnected, as the
// session does when it stops: the program's read fails and every task of the provider ends.
TEST_F(HostileOnSim, DisconnectingEndsAStalledDownload) {
  srv.Put("mine", "a.txt", "content");
  srv.On("/api/download", [&](net::ServerRequest& r, net::ResponseWriter& w) { srv.Stall(r, w); });
  sync();
  std::atomic<bool> failed{false}, ended{false};
  std::thread reader([&] { failed = !sim->Read(at(M + "/a.txt")); });
  ASSERT_TRUE(klq::testing::eventually([&] { return srv.Stalled() > 0; }));
  d->disconnect();
  sim->Stop();
  std::thread waiter([&] {
    d->wait();
    ended = true;
  });
  EXPECT_TRUE(klq::testing::eventually([&] { return bool(ended); })) << "the download outlives the provider";
  srv.Release();
  waiter.join();
  reader.join();
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace klq::provider::testing
