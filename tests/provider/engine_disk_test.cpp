// The engine on the provider on the simulated volume, against the reference server in the test:
// what Explorer shows and does reaches the server and back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "provider/fixture.h"
#include "server/server.h"
#include "support/test_server.h"
#include "winsys/error.h"

namespace klq::provider::testing {
namespace {

namespace fs = std::filesystem;
using namespace winsys;
using ::testing::Contains;

const std::string M = "Мои файлы";
const std::string I = "Доступные мне";
const std::string S = "Общие папки";

class EngineOnSim : public ::testing::Test {
 protected:
  // The engine as the provider reaches it, with every notice and question noted on the way.
  class noting final : public dc::FolderEngine {
   public:
    explicit noting(EngineOnSim& t) : t_(t) {}
    Result<std::unique_ptr<net::Body>> Open(const base::Context& ctx, const std::string& key, int64_t offset,
                                            int64_t length) override {
      return t_.e->Open(ctx, key, offset, length);
    }
    std::pair<dc::Loaded, Error> Load(const base::Context& ctx, const std::string& key) override {
      return t_.e->Load(ctx, key);
    }
    std::vector<std::string> Gave(const std::string& key) override { return t_.e->Gave(key); }
    bool Holds(const std::string& key, const std::string& path) override { return t_.e->Holds(key, path); }
    std::optional<int64_t> FileSize(const std::string& key) override { return t_.e->FileSize(key); }
    std::vector<std::string> Paths() override { return t_.e->Paths(); }
    void Touch(const std::vector<std::string>& p) override {
      {
        std::lock_guard l(t_.mu);
        t_.touched.insert(t_.touched.end(), p.begin(), p.end());
      }
      t_.e->Touch(p);
    }
    void Came(const std::vector<std::string>& p) override { t_.e->Came(p); }
    void TouchAll() override { t_.e->TouchAll(); }
    bool Allow(const dc::Departure& g) override {
      bool yes = t_.e->Allow(g);
      std::lock_guard l(t_.mu);
      t_.allowed.push_back(g.key + " " + g.path + " -> " + g.target + (yes ? "" : " refused"));
      return yes;
    }

   private:
    EngineOnSim& t_;
  };

  void SetUp() override {
    std::string token;
    ASSERT_NO_FATAL_FAILURE(klq::testing::StartTestServer("klq-engine-sim-", dir, srv, token));
    auto api = std::make_shared<dc::API>();
    api->Base = srv->Base();
    api->Token = token;
    api->HTTP = dc::NewHTTP();

    d = disk::newDisk(sim, kRoot);
    e = dc::NewEngine(api, d, (dir / "state.json").string());
    ASSERT_FALSE(d->registerRoot());
    ASSERT_FALSE(d->connect(std::make_shared<noting>(*this)));
    ASSERT_TRUE(sim->WaitWatching());
    e->Verify();
  }
  void TearDown() override {
    d->disconnect();
    sim->Stop();
    d->wait();
    e.reset();
    if (srv) {
      EXPECT_FALSE(srv->Stop());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void sync() {
    auto [rep, err] = e->Sync(base::Context());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rep.Failed, 0) << rep.Err.Message();
    d->look(rep.Placed);
  }
  static std::string at(const std::string& rel) {
    std::string p = std::string(kRoot) + "\\" + rel;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  std::vector<std::string> allowedCalls() {
    std::lock_guard l(mu);
    return allowed;
  }

  fs::path dir;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<Sim> sim = std::make_shared<Sim>();
  std::shared_ptr<disk> d;
  std::unique_ptr<dc::Engine> e;
  std::mutex mu;
  std::vector<std::string> touched, allowed;
};

TEST_F(EngineOnSim, ServerFilesArriveAsPlaceholdersAndAReadHydratesThem) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "the content of a"));
  ASSERT_FALSE(srv->Mkdir("ann", "empty"));
  sync();
  auto a = sim->Look(at(M + "/docs/a.txt"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->placeholder);
  EXPECT_TRUE(a->inSync);
  EXPECT_FALSE(a->hydrated);
  EXPECT_EQ(a->size, 16);
  EXPECT_TRUE(a->identity.starts_with("klq1|n:"));
  EXPECT_TRUE(sim->Look(at(M + "/empty"))->dir);
  EXPECT_TRUE(sim->Look(at(I))->dir);

  auto got = sim->Read(at(M + "/docs/a.txt"), 4, 7);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "content");
  EXPECT_EQ(sim->Look(at(M + "/docs/a.txt"))->data, "the content of a");

  // A new version on the server replaces the placeholder's and its content is fetched again.
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "version two"));
  sync();
  auto after = sim->Look(at(M + "/docs/a.txt"));
  EXPECT_FALSE(after->hydrated);
  EXPECT_EQ(after->size, 11);
  got = sim->Read(at(M + "/docs/a.txt"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "version two");

  // Nothing changed: a pass costs no call on the volume beyond the engine's own look.
  sync();
  sim->ResetCalls();
  sync();
  EXPECT_EQ(sim->Calls("CfCreatePlaceholders") + sim->Calls("CfUpdatePlaceholder") + sim->Calls("MoveFileExW") +
                sim->Calls("DeleteFileW"),
            0u);
}

TEST_F(EngineOnSim, APinDownloadsAndAnUnpinFrees) {
  std::string big(3 << 20, 'z');
  ASSERT_FALSE(srv->Put("ann", "big.bin", big));
  sync();
  std::string p = at(M + "/big.bin");
  ASSERT_FALSE(sim->Pin(p));
  EXPECT_TRUE(eventually([&] { return sim->Look(p)->hydrated; })) << "the keepers download a pinned file";
  EXPECT_EQ(sim->Look(p)->data, big);
  EXPECT_TRUE(eventually([&] { return d->keeping() == 0; }));
  ASSERT_FALSE(sim->Unpin(p));
  EXPECT_TRUE(eventually([&] { return !sim->Look(p)->hydrated; })) << "and free an unpinned one";
  EXPECT_TRUE(sim->Look(p)->inSync);
}

TEST_F(EngineOnSim, ARenameInExplorerIsApprovedAndSeenByTheWatcher) {
  ASSERT_FALSE(srv->Put("ann", "a.txt", "a"));
  sync();
  ASSERT_FALSE(sim->Rename(at(M + "/a.txt"), at(M + "/b.txt")));
  EXPECT_FALSE(sim->Look(at(M + "/a.txt")));
  EXPECT_TRUE(sim->Look(at(M + "/b.txt")));
  auto calls = allowedCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ::testing::EndsWith(" " + M + "/a.txt -> " + M + "/b.txt"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return std::find(touched.begin(), touched.end(), M + "/b.txt") != touched.end();
  }));
}

// What the user does in Explorer reaches the server: an edit as one upload, a rename as one rename
// request with nothing sent again; a delete in a read-only section is refused and the file stays.
TEST_F(EngineOnSim, ExplorerChangesReachTheServer) {
  ASSERT_FALSE(srv->Put("ann", "a.txt", "a"));
  ASSERT_FALSE(srv->Put("bob", "Team/t.txt", "team"));
  ASSERT_TRUE(srv->Share("bob", "Team", "ann", "read"));
  sync();
  sync();  // the first push looks for files that were here before: there are none
  auto touchedNow = [&](const std::string& path) {
    return eventually([&] {
      std::lock_guard l(mu);
      return std::find(touched.begin(), touched.end(), path) != touched.end();
    });
  };

  ASSERT_FALSE(sim->Write(at(M + "/a.txt"), "edited here"));
  ASSERT_TRUE(touchedNow(M + "/a.txt"));
  sync();
  EXPECT_EQ(srv->Hits("POST", "/api/upload"), 1);
  EXPECT_TRUE(sim->Look(at(M + "/a.txt"))->inSync) << "the uploaded file is the placeholder of the new version";
  for (auto& [path, why] : e->Unsent()) ADD_FAILURE() << path << ": " << why;

  ASSERT_FALSE(sim->Rename(at(M + "/a.txt"), at(M + "/b.txt")));
  ASSERT_TRUE(touchedNow(M + "/b.txt"));
  sync();
  EXPECT_EQ(srv->Hits("POST", "/api/rename"), 1);
  EXPECT_EQ(srv->Hits("POST", "/api/upload"), 1) << "a rename sends no content";
  EXPECT_TRUE(sim->Look(at(M + "/b.txt"))->inSync);
  EXPECT_TRUE(e->Unsent().empty());

  std::string t = at(S + "/Team/t.txt");
  ASSERT_TRUE(sim->Look(t));
  EXPECT_TRUE(sim->Delete(t)) << "a read-only section refuses the delete";
  EXPECT_TRUE(sim->Look(t));
  EXPECT_THAT(allowedCalls().back(), ::testing::EndsWith(" refused"));
  sync();
  EXPECT_EQ(srv->Hits("POST", "/api/trash"), 0);
  EXPECT_TRUE(sim->Look(t));
}

TEST_F(EngineOnSim, AnOnDemandFolderIsListedWhenExplorerOpensIt) {
  ASSERT_FALSE(srv->Put("bob", "Pics/x.jpg", "xxxxx"));
  ASSERT_FALSE(srv->Put("bob", "Pics/more/y.jpg", "yy"));
  auto key = srv->Offer("bob", "Pics", "ann", "link", "write", true);
  ASSERT_TRUE(key) << key.error().Message();
  sync();
  std::string pics = at(I + "/Pics");
  ASSERT_TRUE(sim->Look(pics));
  EXPECT_TRUE(sim->Look(pics)->partial);
  auto names = sim->Browse(pics);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre("more", "x.jpg"));
  auto got = sim->Read(pics + "\\x.jpg");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "xxxxx");
}

}  // namespace
}  // namespace klq::provider::testing
