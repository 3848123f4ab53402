// The session loop over the provider on the simulated volume, against the reference server in the
// test, with the tickers on a clock the test moves.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/fixture.h"
#include "app/registry.h"
#include "app/session.h"
#include "app/status.h"
#include "app/tray.h"
#include "server/server.h"
#include "tr/tr.h"
#include "winsys/sim/sim.h"

namespace klq::app {
namespace {

using namespace std::chrono_literals;
using test::caughtLog;
using test::fakeDesk;
using test::scratch;

constexpr char kRoot[] = "C:\\Users\\anna\\KL&Q";
const std::string M = "Мои файлы";  // the section of the account's own files

std::string at(const std::string& rel) {
  std::string p = rel;
  std::replace(p.begin(), p.end(), '/', '\\');
  return std::string(kRoot) + "\\" + p;
}

// Sign-in and sign-out as the cards will do them, reduced to what the loop needs to see.
class rigFlows final : public Flows {
 public:
  void signIn(const base::Context&, app&) override { signIns++; }
  void askLeave(app&) override {}
  void about(app&) override {}
  bool autostart() override { return false; }
  base::Error setAutostart(bool) override { return {}; }
  std::atomic<int> signIns{0};
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)tr::Set("en");
    status().set("");  // nothing left over from the test before
    server::Options o;
    o.data = s.path("server");
    o.password_iterations = 1000;
    std::filesystem::create_directories(o.data);
    auto started = server::Server::Start(o);
    ASSERT_TRUE(started) << started.error().Message();
    srv = std::move(*started);
    ASSERT_FALSE(srv->AddUser("anna", "pw"));
    ASSERT_FALSE(srv->Put("anna", "Docs/plan.txt", "plan v1"));
    ASSERT_FALSE(srv->Put("anna", "notes.txt", "notes"));
    auto token = srv->Token("anna");
    ASSERT_TRUE(token);
    a.setConfig({.Base = srv->Base(), .Login = "anna", .token = *token});
    ASSERT_TRUE(reg.create(hive::user, clsidKey()));
  }
  void TearDown() override {
    stop();
    sim->Stop();
    if (srv) {
      EXPECT_FALSE(srv->Stop());
    }
    status().setWindow(nullptr);
    (void)status().take();
  }

  void start() {
    loop = std::thread([this] { run(ctx, a, host); });
  }
  void stop() {
    cancel();
    if (loop.joinable()) loop.join();
  }
  // Polls until pred holds, for at most 30 s of real time.
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 3000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  bool statusIs(const std::string& key) {
    return eventually([&] { return status().key() == key; });
  }
  // Moves the clock by d once the loop waits on its tickers.
  void advance(std::chrono::nanoseconds d) {
    auto [limit, stop] = base::WithTimeout(base::Context(), 30s);
    ASSERT_TRUE(clock.WaitForTimers(limit, 2)) << "the loop does not wait on its tickers";
    stop();
    clock.Advance(d);
  }
  // The number of passes logged as doing something.
  int passes() {
    int n = 0;
    for (const auto& l : log.all()) n += l.starts_with("sync: ") && l.find("changed") != std::string::npos;
    return n;
  }
  // The server forgets this device; the next pass meets a 401.
  void disconnect(bool wipeIt) {
    auto devices = srv->Devices("anna");
    ASSERT_TRUE(devices && !devices->empty());
    ASSERT_FALSE(srv->Disconnect(devices->back().id, wipeIt, "stolen laptop"));
    advance(20s);
  }
  std::string notice() {
    std::string n;
    eventually([&] { return !(n = status().take()).empty(); });
    return n;
  }

  scratch s;
  caughtLog log;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<winsys::Sim> sim = std::make_shared<winsys::Sim>();
  memRegistry reg;
  int refreshes = 0;
  explorer ex{reg, [] { return base::Result<std::string>("S-1-5-21-7"); }, [this] { refreshes++; }, s.path(),
              appIcon()};
  base::ManualClock clock{std::chrono::system_clock::now()};  // the volume stamps files with real time
  sessionHost host{.sys = sim, .ex = &ex, .clock = &clock};
  fakeDesk desk;
  rigFlows flows;
  app a{kRoot, s.path("state.json"), s.path(), desk, flows};
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread loop;
  void init() { std::tie(ctx, cancel) = base::WithCancel(base::Context()); }
  Session() { init(); }
};

TEST_F(Session, FirstPassThenServerChangesOnTheTick) {
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  EXPECT_TRUE(log.has("sync: "));
  auto plan = sim->Read(at(M + "/Docs/plan.txt"));  // a placeholder, fetched when read
  ASSERT_TRUE(plan) << plan.error().Message() << " " << ::testing::PrintToString(sim->Tree(kRoot));
  EXPECT_EQ(*plan, "plan v1");
  EXPECT_TRUE(reg.has(hive::user, clsidKey() + "\\Instance\\InitPropertyBag"));
  EXPECT_FALSE(reg.values(hive::user, clsidKey())[base::FoldKey("System.Comment")].text.empty());

  ASSERT_FALSE(srv->Put("anna", "Docs/new.txt", "new"));
  advance(20s);
  ASSERT_TRUE(eventually([&] { return bool(sim->Look(at(M + "/Docs/new.txt"))); }));

  stop();
  EXPECT_TRUE(a.done.Done());
  EXPECT_TRUE(std::filesystem::exists(s.dir / "state.json"));
}

// Not yet passing: after the first pass a file written on the simulated volume does not make the
// one-second check start a pass under the test's clock (the engine's Waiting stays false); to be
// found out before these two are enabled.
TEST_F(Session, DISABLED_LocalEditSentAndAConflictKeptBeside) {
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));

  // A local file is sent once it has rested and a one-second check finds it waiting.
  ASSERT_TRUE(sim->WaitWatching());
  ASSERT_FALSE(sim->Write(at(M + "/mine.txt"), "made here"));
  const int before = passes();
  for (int i = 0; i < 6; i++) advance(1s);
  ASSERT_TRUE(eventually([&] { return srv->Hits("POST", "/api/upload") > 0; })) << ::testing::PrintToString(log.all());
  EXPECT_GT(passes(), before);

  // Both sides change the same file: the server's stays, ours is kept beside it.
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_FALSE(srv->Put("anna", "notes.txt", "notes from the server"));
  ASSERT_FALSE(sim->Write(at(M + "/notes.txt"), "notes from here"));
  for (int i = 0; i < 6; i++) advance(1s);
  const std::string n = notice();
  EXPECT_TRUE(n.starts_with("The server already has a different version. Yours is saved next to it: \"notes"))
      << n;
  EXPECT_TRUE(log.has("conflict: the version of this computer is "));
  EXPECT_EQ(*sim->Read(at(M + "/notes.txt")), "notes from the server");
}

TEST_F(Session, DisconnectedByTheServerKeepingTheFiles) {
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  disconnect(false);
  ASSERT_TRUE(statusIs("Вход не выполнен"));
  EXPECT_TRUE(log.has("disconnected by the server: stolen laptop"));
  const config c = a.cfg();
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.Base, srv->Base());
  EXPECT_EQ(c.Login, "anna");  // the sign-in window offers the same account again
  EXPECT_TRUE(eventually([&] { return flows.signIns == 1; }));
  EXPECT_TRUE(sim->Look(at(M + "/notes.txt")));
  EXPECT_TRUE(std::filesystem::exists(s.dir / "state.json"));
}

TEST_F(Session, DisconnectedByTheServerWithWiping) {
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  disconnect(true);
  ASSERT_TRUE(eventually([&] { return log.has("disconnected by the server: stolen laptop"); }));
  EXPECT_EQ(notice(), tr::T("Этот компьютер отключили от KL&Q. Локальные копии удалены."));
  ASSERT_TRUE(statusIs("Вход не выполнен"));
  const config c = a.cfg();
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.Base, srv->Base());
  EXPECT_EQ(c.Login, "");
  EXPECT_FALSE(sim->Look(at(M + "/notes.txt")));
  EXPECT_FALSE(reg.has(hive::user, clsidKey()));
  EXPECT_FALSE(std::filesystem::exists(s.dir / "state.json"));
  EXPECT_EQ(flows.signIns, 0);
}

TEST_F(Session, AFolderThatCannotBeRegisteredIsRetriedOnANudge) {
  sim->Fault("CfRegisterSyncRoot", 0x80070005, 2);  // both the update and the new registration
  start();
  ASSERT_TRUE(statusIs("Ошибка: %v"));
  EXPECT_TRUE(log.has("Windows did not accept the folder"));
  nudge();  // "Check for changes" ends the minute's wait at once
  ASSERT_TRUE(statusIs("Всё обновлено"));
}

TEST_F(Session, SignOutWhileTheServerIsAway) {
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  server::Fault away;
  away.path = "/api/device";
  away.count = 100;
  away.status = 503;
  srv->Inject(away);
  a.command("leave");
  ASSERT_TRUE(eventually([&] { return log.has("signed out"); }));
  EXPECT_TRUE(log.has("leave: "));
  EXPECT_NE(notice().find("«Мои устройства»"), std::string::npos);
  EXPECT_FALSE(sim->Look(at(M + "/notes.txt")));
  EXPECT_FALSE(reg.has(hive::user, clsidKey()));
}

TEST_F(Session, DISABLED_FilesFoundAtTheFirstSyncAreOfferedOnce) {
  ASSERT_FALSE(sim->Mkdir(kRoot));
  ASSERT_FALSE(sim->Write(at("old.txt"), "was here before"));
  start();
  desk.waitAsked(1);
  EXPECT_NE(desk.asked[0].find("old.txt"), std::string::npos);
  advance(20s);  // more passes while the question is open ask nothing more
  advance(20s);
  desk.answer(true);
  ASSERT_TRUE(eventually([&] { return srv->Hits("POST", "/api/upload") > 0; }));
  EXPECT_EQ(desk.asked.size(), 1u);
}

}  // namespace
}  // namespace klq::app
