// The session loop over the provider on the simulated volume, against the reference server in the
// test, with the tickers on a clock the test moves.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/fixture.h"
#include "support/eventually.h"
#include "app/folder.h"
#include "app/questions.h"
#include "host/registry.h"
#include "app/session.h"
#include "app/status.h"
#include "app/tray.h"
#include "base/format.h"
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
    ASSERT_TRUE(reg.create(host::hive::user, clsidKey()));
  }
  void TearDown() override {
    stop();
    // A question still on screen is closed, so that its thread lets go of the desk.
    if (asking()) {
      desk.answer(false);
      EXPECT_TRUE(eventually([] { return !asking(); }));
    }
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
  static bool eventually(const std::function<bool()>& pred) { return klq::testing::eventually(pred); }
  bool statusIs(const std::string& key) {
    return eventually([&] { return status().key() == key; });
  }
  // Waits until the loop waits on its two tickers: whatever the last tick started has ended.
  void idle() {
    auto [limit, stop] = base::WithTimeout(base::Context(), 30s);
    ASSERT_TRUE(clock.WaitForTimers(limit, 2)) << "the loop does not wait on its tickers";
    stop();
  }
  // Moves the clock by d once the loop waits on its tickers.
  void advance(std::chrono::nanoseconds d) {
    idle();
    clock.Advance(d);
  }
  // Moves the clock a second at a time, each step once the loop waits on its tickers, until pred
  // holds after a step; false if it still does not after the given number of steps.
  bool stepUntil(const std::function<bool()>& pred, int steps) {
    for (int i = 0; i < steps; i++) {
      advance(1s);
      idle();
      if (pred()) return true;
    }
    return false;
  }
  // Moves the clock a second at a time, whenever something waits on it, until pred holds: for
  // the time after an answer, when the loop's one-second sleep after the nudge is the only timer.
  bool stepLooselyUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 120 && !pred(); i++) {
      auto [limit, stop] = base::WithTimeout(base::Context(), 30s);
      const bool waits = clock.WaitForTimers(limit, 1);
      stop();
      if (!waits) return pred();
      clock.Advance(1s);
    }
    return eventually(pred);
  }
  // The first pass of a fresh folder only reads the server; the next one, two seconds after it,
  // settles the first-run question. Files written before that belong to the question.
  void firstRunSettled() {
    ASSERT_TRUE(statusIs("Всё обновлено"));
    advance(1s);
    advance(1s);
    idle();
  }
  // Runs a change made in the folder and waits until the folder's watcher has handed it on (it
  // has come back for more), so that the engine dates it by the test's clock before it moves.
  void seen(const std::function<void()>& change) {
    ASSERT_TRUE(sim->WaitWatching());
    const uint64_t reads = sim->Calls("ReadDirectoryChangesW");
    change();
    ASSERT_TRUE(eventually([&] { return sim->Calls("ReadDirectoryChangesW") > reads; }))
        << "the watcher did not take the change";
  }
  bool uploaded() { return srv->Hits("POST", "/api/upload") > 0; }
  // Answers the open question and waits until the answer has reached the engine.
  void answered(bool yes) {
    desk.answer(yes);
    ASSERT_TRUE(eventually([] { return !asking(); }));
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
  host::memRegistry reg;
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
  EXPECT_TRUE(reg.has(host::hive::user, clsidKey() + "\\Instance\\InitPropertyBag"));
  // The usage is shown once the status is set, after the pass.
  EXPECT_TRUE(eventually([&] { return !reg.values(host::hive::user, clsidKey())[base::FoldKey("System.Comment")].text.empty(); }));

  ASSERT_FALSE(srv->Put("anna", "Docs/new.txt", "new"));
  advance(20s);
  ASSERT_TRUE(eventually([&] { return bool(sim->Look(at(M + "/Docs/new.txt"))); }));

  stop();
  EXPECT_TRUE(a.done.Done());
  EXPECT_TRUE(std::filesystem::exists(s.dir / "state.json"));
}

// A local file is sent by an early pass, once it has rested and a one-second check finds it
// waiting, well before the 20-second tick; an edit on both sides keeps ours beside the server's.
TEST_F(Session, LocalEditSentAndAConflictKeptBeside) {
  start();
  firstRunSettled();

  seen([&] { ASSERT_FALSE(sim->Write(at(M + "/mine.txt"), "made here")); });
  const int before = passes();
  ASSERT_TRUE(stepUntil([&] { return uploaded(); }, 15)) << ::testing::PrintToString(log.all());
  EXPECT_GT(passes(), before);
  EXPECT_TRUE(desk.asked.empty());

  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_TRUE(sim->Read(at(M + "/notes.txt")));  // opened here, and then changed on both sides
  ASSERT_FALSE(srv->Put("anna", "notes.txt", "notes from the server"));
  seen([&] {
    auto err = sim->Write(at(M + "/notes.txt"), "notes from here");
    ASSERT_FALSE(err) << err.Message();
  });
  // Ours is kept beside, and the server's takes the name.
  ASSERT_TRUE(stepUntil(
      [&] { return log.has("conflict: the version of this computer is ") && sim->Look(at(M + "/notes.txt")); }, 30));
  const std::string n = notice();
  EXPECT_TRUE(n.starts_with("The server already has a different version. Yours is saved next to it: \"notes"))
      << n;
  auto ours = sim->Read(at(M + "/notes.txt"));
  ASSERT_TRUE(ours) << ours.error().Message() << ::testing::PrintToString(log.all());
  EXPECT_EQ(*ours, "notes from the server");
}

// The end of the session ends the folder's watcher: a change after it reaches no engine that is gone.
TEST_F(Session, AChangeAfterTheSessionEndedIsNobodysBusiness) {
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  stop();
  // The disconnect closes the watcher's handle, although nothing changed in the folder.
  EXPECT_TRUE(eventually([&] { return !sim->WaitWatching(0ms); }));
  ASSERT_FALSE(sim->Write(at(M + "/late.txt"), "after the end"));
  EXPECT_FALSE(uploaded());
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
  EXPECT_FALSE(reg.has(host::hive::user, clsidKey()));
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
  EXPECT_FALSE(reg.has(host::hive::user, clsidKey()));
}

// After a failed pass a local change starts no early pass until 20 seconds have passed; the next
// 20-second tick's pass sends it.
TEST_F(Session, AfterAFailedPassALocalChangeWaitsForTheTick) {
  start();
  firstRunSettled();  // two seconds in
  server::Fault away;
  away.path = "/api/sync/roots";
  away.status = 503;
  away.count = 1000;
  srv->Inject(away);
  // The 20-second tick: its pass fails, and so does any other pass at that second (the one-second
  // check may start one too, and the tick kept for later runs right after).
  advance(18s);
  idle();
  ASSERT_EQ(status().key(), "Нет связи с сервером");
  srv->ClearFaults();
  const int64_t asked = srv->Hits("GET", "/api/sync/roots");

  seen([&] { ASSERT_FALSE(sim->Write(at(M + "/mine.txt"), "made here")); });
  for (int i = 0; i < 19; i++) advance(1s);
  idle();
  EXPECT_EQ(srv->Hits("GET", "/api/sync/roots"), asked) << "a pass within 20 seconds of the failure";
  EXPECT_FALSE(uploaded());

  advance(1s);
  idle();
  EXPECT_TRUE(uploaded());
  EXPECT_EQ(status().key(), "Всё обновлено");
}

size_t askedSoFar(fakeDesk& d) {
  std::lock_guard lk(d.mu);
  return d.asked.size();
}

// A file written in the folder before the first-run question is settled: after the first pass
// has placed what the server has, before the next one looks at the folder.
class FirstRun : public Session, public ::testing::WithParamInterface<bool> {
 protected:
  void startWithAFileOfOurOwn() {
    start();
    ASSERT_TRUE(statusIs("Всё обновлено"));
    ASSERT_FALSE(sim->Write(at(M + "/old.txt"), "was here before"));
    firstRunSettled();
    ASSERT_TRUE(eventually([&] { return askedSoFar(desk) == 1; })) << ::testing::PrintToString(log.all());
  }
};


// The files are offered once, however many passes run while the question is open; yes sends them,
// no keeps them on this computer only.
TEST_P(FirstRun, FilesFoundAreOfferedOnce) {
  const bool send = GetParam();
  startWithAFileOfOurOwn();
  EXPECT_NE(desk.asked[0].find("\n" + M + "\\old.txt\n"), std::string::npos) << desk.asked[0];
  advance(20s);
  advance(20s);
  idle();
  EXPECT_EQ(askedSoFar(desk), 1u);
  EXPECT_FALSE(uploaded());

  const int64_t passesBefore = srv->Hits("GET", "/api/sync/roots");
  answered(send);
  if (send) {
    EXPECT_TRUE(stepLooselyUntil([&] { return uploaded(); }));
  } else {
    ASSERT_TRUE(stepLooselyUntil([&] { return srv->Hits("GET", "/api/sync/roots") > passesBefore + 1; }));
    EXPECT_FALSE(uploaded());
    auto f = currentFolder();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kept(), 1);
    auto unsent = f->unsent();
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0].path, M + "/old.txt");
  }
  EXPECT_EQ(askedSoFar(desk), 1u);
  EXPECT_EQ(*sim->Read(at(M + "/old.txt")), "was here before");
}

INSTANTIATE_TEST_SUITE_P(Answer, FirstRun, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Send" : "Keep"; });

// An answer that comes after the session has ended (here by signing out) reaches the engine it
// was asked for, which the question kept.
TEST_F(FirstRun, AnsweredAfterTheSessionEnded) {
  startWithAFileOfOurOwn();
  a.command("leave");
  ASSERT_TRUE(eventually([&] { return log.has("signed out"); }));
  ASSERT_TRUE(statusIs("Вход не выполнен"));
  desk.answer(true);
  ASSERT_TRUE(eventually([] { return !asking(); }));
  EXPECT_FALSE(uploaded());
}

// Many files deleted here at once wait for the user: yes sends them to the server's trash, no
// brings them back from the server. Passes while the question is open ask nothing more.
class ManyDeleted : public Session, public ::testing::WithParamInterface<bool> {};

TEST_P(ManyDeleted, AskedOnceAndTheAnswerCarriedOut) {
  const bool del = GetParam();
  for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("anna", base::Sprintf("Old/f%02d.txt", i), "old"));
  start();
  firstRunSettled();
  ASSERT_TRUE(sim->Look(at(M + "/Old/f21.txt"))) << ::testing::PrintToString(sim->Tree(kRoot));

  seen([&] { ASSERT_FALSE(sim->Delete(at(M + "/Old"))); });
  ASSERT_TRUE(stepUntil([] { return asking(); }, 15)) << ::testing::PrintToString(log.all());
  ASSERT_TRUE(eventually([&] { return askedSoFar(desk) == 1; }));  // on the question's own thread
  EXPECT_NE(desk.asked[0].find("21"), std::string::npos) << desk.asked[0];
  EXPECT_NE(desk.asked[0].find("\n" + M + "\\Old\n"), std::string::npos) << desk.asked[0];
  advance(20s);
  idle();
  EXPECT_EQ(askedSoFar(desk), 1u);
  EXPECT_EQ(srv->Hits("POST", "/api/trash"), 0);

  answered(del);
  if (del) {
    EXPECT_TRUE(stepLooselyUntil([&] { return srv->Hits("POST", "/api/trash") > 0; }));
    EXPECT_FALSE(sim->Look(at(M + "/Old")));
  } else {
    EXPECT_TRUE(stepLooselyUntil([&] { return bool(sim->Look(at(M + "/Old/f21.txt"))); }));
    EXPECT_EQ(srv->Hits("POST", "/api/trash"), 0);
  }
  EXPECT_EQ(askedSoFar(desk), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answer, ManyDeleted, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Delete" : "PutBack"; });

}  // namespace
}  // namespace klq::app
