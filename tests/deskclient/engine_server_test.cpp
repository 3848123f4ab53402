// The engine against the reference server running in the test: what another device does on the
// server arrives in the folder with the right Disk calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "net/client.h"
#include "base/url.h"
#include "net/url.h"
#include "server/server.h"
#include "support/test_server.h"
#include "support/memdisk.h"

namespace klq::dc::testing {
namespace {

namespace fs = std::filesystem;
using klq::testing::MemDisk;
using klq::testing::Op;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Runs the engine through its real HTTP client against a server started for each test, with only
// the folder replaced by an in-memory one. Tests act as other users or devices by changing the
// server directly, then run a pass and check both the folder and the disk calls it took. A
// recording client sits between engine and server, so tests can also count requests. Content has
// to be on the server before the engine starts if the first pass is to find it.
const std::string M = "Мои файлы";
const std::string S = "Общие папки";
const std::string I = "Доступные мне";

// Passes requests on and keeps "METHOD /path?query" of each.
class Counting : public net::Client {
 public:
  explicit Counting(std::shared_ptr<net::Client> inner) : inner_(std::move(inner)) {}
  Result<net::Response> Send(const base::Context& ctx, net::Request req) override {
    {
      // The lock covers only the recording and is released before the request is passed on, so a
      // slow answer blocks neither other requests nor a reader of the list. Requests that fail
      // later are recorded too.
      std::lock_guard l(m_);
      auto u = base::ParseURL(req.url);
      // Scheme and host are dropped, so tests can compare with fixed text such as "GET
      // /api/sync/roots" wherever the server listens. An address that cannot be parsed is kept
      // whole.
      urls_.push_back(req.method + " " + (u ? u->path + (u->raw_query.empty() ? "" : "?" + u->raw_query) : req.url));
    }
    return inner_->Send(ctx, std::move(req));
  }
  std::vector<std::string> urls() {
    std::lock_guard l(m_);
    return urls_;
  }
  void clear() {
    std::lock_guard l(m_);
    urls_.clear();
  }

 private:
  std::shared_ptr<net::Client> inner_;
  std::mutex m_;
  std::vector<std::string> urls_;
};

class ServerTest : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<Counting> http;
  std::shared_ptr<MemDisk> disk = std::make_shared<MemDisk>();
  std::unique_ptr<Engine> e;
  std::string file;

  void SetUp() override {
    std::string token;
    // The helper fills in the directory, the server and the token. If it fails, SetUp stops here
    // and the pointers below stay empty, which TearDown has to cope with.
    ASSERT_NO_FATAL_FAILURE(klq::testing::StartTestServer("klq-engine-server-", dir, srv, token));
    file = (dir / "state.json").string();
    http = std::make_shared<Counting>(NewHTTP());
    api = std::make_shared<API>();
    api->Base = srv->Base();
    api->Token = token;
    api->HTTP = http;
  }
  void TearDown() override {
    // The order matters: the engine goes first because it uses the server and keeps its state file
    // in the directory, then the server stops, and only then is the directory deleted.
    e.reset();
    if (srv) {
      EXPECT_FALSE(srv->Stop());
    }
    srv.reset();
    std::error_code ec;
    // The overload with an error code does not throw, so leftovers in the directory cannot break
    // the teardown.
    fs::remove_all(dir, ec);
  }
  void start() {
    e = NewEngine(api, disk, file);
    e->Verify();
  }
  // Fails the test both when the pass itself ends with an error and when it merely counts failed
  // items, so it suits only passes that are expected to succeed completely.
  Report sync() {
    auto [rep, err] = e->Sync(base::Context());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(rep.Failed, 0) << rep.Err.Message();
    return rep;
  }
  void settle() {
    // A pass that changed nothing is not enough, as the engine may still owe another apply; both
    // conditions must hold. Four passes are the limit, so an engine that keeps finding work fails
    // the test instead of looping.
    for (int i = 0; i < 4; i++) {
      auto r = sync();
      if (r.Changed == 0 && !EngineSeam::changed(*e)) return;
    }
    ADD_FAILURE() << "the engine does not settle";
  }
  std::string keyAt(const std::string& path) {
    auto i = disk->item(path);
    // A missing item gives a text of its own, so it cannot be confused with an item whose key is
    // empty.
    return i ? i->key : "<none>";
  }
  bool has(const std::string& path) { return disk->item(path).has_value(); }
  // The calls that changed the folder in the last pass, in order.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (auto& l : disk->log())
      if (!l.starts_with("Key ") && !l.starts_with("Stat ")) out.push_back(l.starts_with("Move ~klq-") ? "Move ~klq-" : l);
    return out;
  }
  // The calls are reset after the change and before a single pass, so changes() then returns just
  // that pass. An ASSERT failing inside the passed function leaves only that function, and the
  // pass still runs.
  void step(const std::function<void()>& change) {
    change();
    disk->resetCalls();
    sync();
  }
  std::shared_ptr<API> api;
};

TEST_F(ServerTest, AFeedRootArrivesWholeAndFollowsTheServer) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "aaa"));
  ASSERT_FALSE(srv->Put("ann", "docs/b.txt", "bbbb"));
  ASSERT_FALSE(srv->Put("ann", "top.txt", "t"));
  ASSERT_FALSE(srv->Mkdir("ann", "empty"));
  ASSERT_FALSE(srv->Put("bob", "Team/plan.txt", "plan"));
  auto team = srv->Share("bob", "Team", "ann", "write");
  ASSERT_TRUE(team);
  start();
  sync();
  EXPECT_THAT(disk->paths(), ElementsAre(I, M, M + "/docs", M + "/docs/a.txt", M + "/docs/b.txt", M + "/empty",
                                         M + "/top.txt", S, S + "/Team", S + "/Team/plan.txt"));
  EXPECT_EQ(disk->item(M + "/docs/b.txt")->size, 4);
  EXPECT_FALSE(disk->item(S + "/Team/plan.txt")->readOnly);
  settle();

  // The server assigns the node ids, so the keys are read once here and followed through the
  // renames below.
  std::string a = keyAt(M + "/docs/a.txt"), b = keyAt(M + "/docs/b.txt");
  step([&] { ASSERT_FALSE(srv->Move("ann", "docs/a.txt", "docs/c.txt")); });
  EXPECT_THAT(changes(), ElementsAre("Move " + M + "/docs/a.txt"));
  EXPECT_EQ(keyAt(M + "/docs/c.txt"), a);

  step([&] { ASSERT_FALSE(srv->Move("ann", "top.txt", "docs/top.txt")); });
  EXPECT_THAT(changes(), ElementsAre("Move " + M + "/top.txt"));
  EXPECT_TRUE(has(M + "/docs/top.txt"));

  step([&] {
    // Three renames on the server amount to a swap by the time the engine looks: the node that was
    // c.txt ends as b.txt and the other way round. The temporary name is never seen in the folder.
    ASSERT_FALSE(srv->Move("ann", "docs/b.txt", "docs/tmp"));
    ASSERT_FALSE(srv->Move("ann", "docs/c.txt", "docs/b.txt"));
    ASSERT_FALSE(srv->Move("ann", "docs/tmp", "docs/c.txt"));
  });
  EXPECT_EQ(keyAt(M + "/docs/b.txt"), a);
  EXPECT_EQ(keyAt(M + "/docs/c.txt"), b);
  EXPECT_EQ(disk->calls(Op::Create) + disk->calls(Op::Remove), 0) << "a swap only moves";

  step([&] { ASSERT_FALSE(srv->Remove("ann", "docs/c.txt")); });
  EXPECT_THAT(changes(), ElementsAre("Remove " + M + "/docs/c.txt"));

  step([&] { ASSERT_FALSE(srv->Put("ann", "docs/b.txt", "new content")); });
  EXPECT_THAT(changes(), ElementsAre("Update " + M + "/docs/b.txt"));
  EXPECT_EQ(disk->item(M + "/docs/b.txt")->size, 11);

  step([&] { ASSERT_FALSE(srv->SetPerm("ann", *team, "read")); });
  // Only the file changes its write state; the share's folder gets no call.
  EXPECT_THAT(changes(), ElementsAre("SetWrite " + S + "/Team/plan.txt"));
  EXPECT_TRUE(disk->item(S + "/Team/plan.txt")->readOnly);

  step([&] { ASSERT_FALSE(srv->Remove("bob", "Team")); });
  // The file goes before the folder that holds it, and this comparison does check the sequence.
  EXPECT_THAT(changes(), ElementsAre("Remove " + S + "/Team/plan.txt", "Remove " + S + "/Team"));
  EXPECT_TRUE(has(S));

  // Two passes without changes: the second makes no Disk call and one request.
  settle();
  disk->resetCalls();
  http->clear();
  sync();
  EXPECT_EQ(disk->calls(), 0) << ::testing::PrintToString(disk->log());
  EXPECT_THAT(http->urls(), ElementsAre("GET /api/sync/roots"));
}

TEST_F(ServerTest, AnOfflineRootKeepsItsItemsReadOnly) {
  ASSERT_FALSE(srv->Put("bob", "Team/plan.txt", "plan"));
  auto key = srv->Share("bob", "Team", "ann", "write");
  ASSERT_TRUE(key);
  start();
  settle();
  ASSERT_FALSE(srv->SetOffline("ann", *key, true));
  disk->resetCalls();
  auto r = sync();
  EXPECT_THAT(r.Offline, ElementsAre("Team"));
  EXPECT_TRUE(has(S + "/Team/plan.txt"));
  EXPECT_TRUE(disk->item(S + "/Team/plan.txt")->readOnly);
  EXPECT_THAT(changes(), ElementsAre("SetWrite " + S + "/Team/plan.txt"));

  ASSERT_FALSE(srv->SetOffline("ann", *key, false));
  // The permission was not touched while the root was offline, so coming back online is enough to
  // make the file writable again.
  sync();
  EXPECT_FALSE(disk->item(S + "/Team/plan.txt")->readOnly);
}

TEST_F(ServerTest, ACursorResetReadsTheFeedAgainOnce) {
  ASSERT_FALSE(srv->Put("ann", "a.txt", "a"));
  start();
  settle();
  ASSERT_FALSE(srv->ExpireCursors());
  ASSERT_FALSE(srv->Put("ann", "b.txt", "b"));
  http->clear();
  disk->resetCalls();
  sync();
  // Requests are told apart by whether the query has a cursor. One of each is expected: the
  // expired cursor is tried and refused, then the feed is read once from the start.
  int withCursor = 0, fromStart = 0;
  for (auto& u : http->urls()) {
    if (!u.starts_with("GET /api/sync/changes")) continue;
    (u.find("cursor=") != std::string::npos ? withCursor : fromStart)++;
  }
  EXPECT_EQ(withCursor, 1);
  EXPECT_EQ(fromStart, 1);
  EXPECT_TRUE(has(M + "/b.txt"));
  // Create is logged with the folder that receives the items, so this one line stands for b.txt.
  // The full read also returned a.txt, which needs no call because it is already in place.
  EXPECT_THAT(changes(), ElementsAre("Create " + M));
}

TEST_F(ServerTest, AnOnDemandRootIsListedWhenOpened) {
  ASSERT_FALSE(srv->Put("bob", "Pics/x.jpg", "xxxxx"));
  ASSERT_FALSE(srv->Put("bob", "Pics/more/y.jpg", "yy"));
  auto key = srv->Offer("bob", "Pics", "ann", "link", "write", true);
  ASSERT_TRUE(key) << key.error().Message();
  start();
  settle();
  ASSERT_TRUE(has(I + "/Pics"));
  EXPECT_TRUE(disk->item(I + "/Pics")->lazy);
  EXPECT_FALSE(has(I + "/Pics/x.jpg"));

  // From here to Gave the test plays the part of the system opening the folder: it asks for the
  // listing, creates the entries itself and then confirms them. At() is asked for the new path
  // only after that confirmation.
  auto [l, err] = e->Load(base::Context(), "r:" + *key);
  ASSERT_FALSE(err) << err.Message();
  // Two entries are the file x.jpg and the folder more. Listing goes one level deep, so y.jpg
  // inside that folder is not among them.
  ASSERT_EQ(l.New.size(), 2u);
  for (auto& x : disk->Create(I + "/Pics", l.New)) EXPECT_FALSE(x);
  e->Gave("r:" + *key);
  auto x = e->At(I + "/Pics/x.jpg");
  ASSERT_TRUE(x);

  auto body = e->Open(base::Context(), *x, 1, 3);
  ASSERT_TRUE(body) << body.error().Message();
  // Only three of the five bytes are asked for, so a body of full length would fail here.
  EXPECT_EQ(*net::ReadAll(**body), "xxx");

  // A change on the server reaches the folder through the refresh of the listing.
  ASSERT_FALSE(srv->Put("bob", "Pics/x.jpg", "changed!"));
  disk->resetCalls();
  sync();
  EXPECT_THAT(changes(), ElementsAre("Update " + I + "/Pics/x.jpg"));
  // The size of 8 is that of the new content "changed!", against 5 before.
  EXPECT_EQ(disk->item(I + "/Pics/x.jpg")->size, 8);
}

}  // namespace
}  // namespace klq::dc::testing
