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
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("klq-engine-sim-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir / "server");
    server::Options o;
    o.data = (dir / "server").string();
    o.password_iterations = 1000;
    auto s = server::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
    ASSERT_FALSE(srv->AddUser("ann", "pw"));
    ASSERT_FALSE(srv->AddUser("bob", "pw"));
    auto token = srv->Token("ann");
    ASSERT_TRUE(token);
    auto api = std::make_shared<dc::API>();
    api->Base = srv->Base();
    api->Token = *token;
    api->HTTP = dc::NewHTTP();

    d = disk::newDisk(sim, kRoot);
    e = dc::NewEngine(api, d, (dir / "state.json").string());
    // The engine's own tracking, with every notice and question noted on the way.
    Tracking t;
    t.Touch = [this](const std::vector<std::string>& p) {
      {
        std::lock_guard l(mu);
        touched.insert(touched.end(), p.begin(), p.end());
      }
      e->Touch(p);
    };
    t.Allow = [this](const std::string& key, const std::string& path, const std::string& target, bool inside,
                     bool local, bool recycle) {
      bool yes = e->Allow(key, path, target, inside, local, recycle);
      std::lock_guard l(mu);
      allowed.push_back(key + " " + path + " -> " + target + (yes ? "" : " refused"));
      return yes;
    };
    ASSERT_FALSE(d->registerRoot());
    ASSERT_FALSE(d->connect(engineOf(*e, t)));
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
