// User stories on the whole client: the session loop, the engine and the provider on the
// simulated volume, against klq-server in the test. Time on the session's tickers is moved by hand;
// the provider and the server keep real time.
#include <gmock/gmock.h>
#include <fstream>
#include <gtest/gtest.h>

#include "app/explorer.h"
#include "base/file.h"
#include "app/status.h"
#include "host/system.h"
#include "e2e/rig.h"
#include "support/server_files.h"
#include "tr/tr.h"

namespace klq::e2e {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

TEST_F(Story, FirstSignInAndFirstSync) {
  ASSERT_FALSE(srv->Put("ann", "Docs/plan.txt", "plan v1"));
  ASSERT_FALSE(srv->Put("ann", "notes.txt", "notes"));
  ASSERT_FALSE(srv->Put("bob", "Team/t.txt", "team"));
  ASSERT_TRUE(srv->Share("bob", "Team", "ann", "write"));

  // Nobody is signed in: the sign-in window opens by itself, and closing it leaves things so.
  start();
  ASSERT_TRUE(eventually([&] { return flows->shown == 1; }));
  ASSERT_TRUE(statusIs("Вход не выполнен"));
  EXPECT_FALSE(sim->Look(kRoot));

  // From the tray menu, then ann confirms in the browser.
  flows->consent = true;
  a->command("connect");
  ASSERT_TRUE(statusIs("Всё обновлено"));
  EXPECT_EQ(a->cfg().Login, "ann");
  EXPECT_TRUE(std::filesystem::exists(a->configPath()));
  auto devices = srv->Devices("ann");
  ASSERT_TRUE(devices);
  EXPECT_THAT(*devices, Contains(::testing::Field(&server::DeviceInfo::name, "DESKTOP-ANN")));

  // The server's files are there as placeholders, their content fetched when a program reads it.
  auto tree = sim->Tree(kRoot);
  for (const std::string& p : {M + "/Docs/plan.txt", M + "/notes.txt", S + "/Team/t.txt", I})
    EXPECT_THAT(tree, Contains(p)) << ::testing::PrintToString(tree);
  auto notes = sim->Look(at(M + "/notes.txt"));
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->placeholder && notes->inSync && !notes->hydrated);
  EXPECT_EQ(sim->Read(at(S + "/Team/t.txt")).value_or("?"), "team");
  EXPECT_TRUE(reg.has(host::hive::user, app::clsidKey())) << "the folder is in Explorer's navigation pane";

  // An empty folder has nothing to ask about, and changes on the server arrive on the tick.
  ASSERT_NO_FATAL_FAILURE(settled());
  ASSERT_FALSE(srv->Put("ann", "Docs/plan.txt", "plan, second version"));
  auto updated = [&] {
    auto p = sim->Look(at(M + "/Docs/plan.txt"));
    return p && p->size == 20;
  };
  ASSERT_TRUE(until(updated, 25));
  EXPECT_EQ(sim->Read(at(M + "/Docs/plan.txt")).value_or("?"), "plan, second version");
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(unsent().empty());
}

// Two computers of ann's change the same file; whichever sends second keeps its version as a copy
// named after itself, and the server ends up with both.
TEST_F(Story, TwoComputersEditTheSameFile) {
  ASSERT_FALSE(srv->Put("ann", "notes.txt", "v1"));
  laptop two(*srv, dir, "LAPTOP-2");
  two.sync();
  two.sync();
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_NO_FATAL_FAILURE(settled());

  // This computer's edit rests while the laptop's is sent.
  ASSERT_NO_FATAL_FAILURE(write(M + "/notes.txt", "from the desktop"));
  ASSERT_NO_FATAL_FAILURE(two.write(M + "/notes.txt", "from the laptop"));
  EXPECT_EQ(two.sync().Sent, 1);

  const std::string mine = "notes (" + host::computerName() + ").txt";
  ASSERT_TRUE(until([&] { return server().count(mine) > 0; }));
  EXPECT_EQ(notice(), tr::F("На сервере уже есть другая версия. Ваша сохранена рядом: «%s».", mine));
  EXPECT_THAT(server(),
              AllOf(Contains(Pair("notes.txt", "from the laptop")), Contains(Pair(mine, "from the desktop"))));
  EXPECT_EQ(sim->Look(at(M + "/" + mine))->data, "from the desktop");
  EXPECT_EQ(sim->Read(at(M + "/notes.txt")).value_or("?"), "from the laptop");
  EXPECT_TRUE(unsent().empty());

  // The laptop gets the copy; then it loses a round of its own.
  two.sync();
  EXPECT_EQ(two.sim->Read(two.at(M + "/" + mine)).value_or("?"), "from the desktop");
  ASSERT_NO_FATAL_FAILURE(write(M + "/notes.txt", "desktop, second round"));
  ASSERT_TRUE(until([&] { return server()["notes.txt"] == "desktop, second round"; }));
  ASSERT_NO_FATAL_FAILURE(two.write(M + "/notes.txt", "laptop, second round"));
  auto rep = two.sync();
  EXPECT_THAT(rep.Conflicts, ::testing::ElementsAre(M + "/notes (LAPTOP-2).txt"));
  two.sync();
  EXPECT_THAT(server(), AllOf(Contains(Pair("notes.txt", "desktop, second round")),
                              Contains(Pair("notes (LAPTOP-2).txt", "laptop, second round"))));
  EXPECT_EQ(two.sim->Read(two.at(M + "/notes.txt")).value_or("?"), "desktop, second round");
}

// The server cannot be reached for a while, by an error answer to every request or by refusing
// connections; both sides change meanwhile, and once it is back the changes flow both ways.
class OfflineAndBack : public Story, public ::testing::WithParamInterface<bool> {};

TEST_P(OfflineAndBack, ChangesFlowBothWaysOnceTheServerIsBack) {
  const bool down = GetParam();
  ASSERT_FALSE(srv->Put("ann", "notes.txt", "notes"));
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_NO_FATAL_FAILURE(settled());

  if (down) {
    ASSERT_FALSE(srv->Put("ann", "from-elsewhere.txt", "made on the web"));
    ASSERT_NO_FATAL_FAILURE(serverDown());
  } else {
    server::Fault away;
    away.path = "/api/";
    away.count = 1 << 30;
    away.status = 503;
    srv->Inject(away);
    ASSERT_FALSE(srv->Put("ann", "from-elsewhere.txt", "made on the web"));
  }
  advance(20s);
  ASSERT_TRUE(statusIs("Нет связи с сервером"));
  ASSERT_NO_FATAL_FAILURE(write(M + "/made-offline.txt", "made here while offline"));
  for (int i = 0; i < 3; i++) advance(20s);
  EXPECT_TRUE(statusIs("Нет связи с сервером"));
  EXPECT_FALSE(sim->Look(at(M + "/from-elsewhere.txt")));

  if (down) {
    ASSERT_NO_FATAL_FAILURE(serverBack());
  } else {
    EXPECT_THAT(server(), Not(Contains(Key("made-offline.txt"))));
    srv->ClearFaults();
  }
  ASSERT_TRUE(until([&] { return server().count("made-offline.txt") && sim->Look(at(M + "/from-elsewhere.txt")); }));
  EXPECT_EQ(server()["made-offline.txt"], "made here while offline");
  EXPECT_EQ(sim->Read(at(M + "/from-elsewhere.txt")).value_or("?"), "made on the web");
  EXPECT_TRUE(statusIs("Всё обновлено"));
  EXPECT_TRUE(unsent().empty());
}

INSTANTIATE_TEST_SUITE_P(Story, OfflineAndBack, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ServerDown" : "ErrorAnswers"; });

// The server disconnects this computer but lets it keep its files: the sign-in window comes
// back, and signing in again carries on with the same folder, sending what changed meanwhile.
TEST_F(Story, DisconnectedByTheServerAndSignedInAgain) {
  ASSERT_FALSE(srv->Put("ann", "notes.txt", "notes"));
  ASSERT_FALSE(srv->Put("ann", "read.txt", "read here"));
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_NO_FATAL_FAILURE(settled());
  ASSERT_EQ(sim->Read(at(M + "/read.txt")).value_or("?"), "read here");

  auto devices = srv->Devices("ann");
  ASSERT_TRUE(devices && !devices->empty());
  ASSERT_FALSE(srv->Disconnect(devices->back().id, false, "lost"));
  advance(20s);
  ASSERT_TRUE(statusIs("Вход не выполнен"));
  EXPECT_TRUE(eventually([&] { return flows->shown == 1; }));
  EXPECT_EQ(a->cfg().Login, "ann");
  EXPECT_TRUE(sim->Look(at(M + "/read.txt"))->hydrated) << "the files stay, with what was downloaded";

  // Changed while nobody watched the folder (only a file whose content is here can be).
  ASSERT_FALSE(sim->Write(at(M + "/read.txt"), "edited while signed out"));
  const auto before = sim->Tree(kRoot);
  flows->consent = true;
  a->command("connect");
  ASSERT_TRUE(until([&] { return server()["read.txt"] == "edited while signed out"; }));
  EXPECT_EQ(sim->Tree(kRoot), before) << "nothing is placed twice";
  EXPECT_TRUE(sim->Look(at(M + "/read.txt"))->hydrated);
  EXPECT_TRUE(asked().empty()) << "the folder was synced before: no first-run question";
  EXPECT_TRUE(statusIs("Всё обновлено"));
}

// With wiping, the server's files go; what was made or changed here and never sent stays, a
// changed file as a copy named after this computer. A file a program holds open stays too, and
// then the notice says so instead of telling that the copies are gone.
class Wiped : public Story, public ::testing::WithParamInterface<bool> {};

TEST_P(Wiped, DisconnectedByTheServer) {
  const bool open = GetParam();
  ASSERT_FALSE(srv->Put("ann", "notes.txt", "notes"));
  ASSERT_FALSE(srv->Put("ann", "Docs/read.txt", "read here"));
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_NO_FATAL_FAILURE(settled());
  ASSERT_TRUE(sim->Read(at(M + "/Docs/read.txt")));
  winsys::Sim::Held held;
  if (open) {
    auto h = sim->Hold(at(M + "/Docs/read.txt"), winsys::GENERIC_READ, winsys::FILE_SHARE_READ);
    ASSERT_TRUE(h);
    held = std::move(*h);
  }

  ASSERT_NO_FATAL_FAILURE(write(M + "/draft.txt", "never sent"));
  ASSERT_NO_FATAL_FAILURE(write(M + "/notes.txt", "changed, never sent"));
  auto devices = srv->Devices("ann");
  ASSERT_TRUE(devices && !devices->empty());
  ASSERT_FALSE(srv->Disconnect(devices->back().id, true, "stolen"));
  advance(20s);
  ASSERT_TRUE(eventually([&] { return log.has("disconnected by the server: stolen"); }));
  ASSERT_TRUE(statusIs("Вход не выполнен"));
  EXPECT_EQ(notice(), open
                          ? tr::F("Не удалось удалить файлов: %d. Закройте программы, в которых они открыты, и удалите "
                                  "папку KL&Q.",
                                  1)
                          : tr::T("Этот компьютер отключили от KL&Q. Локальные копии удалены."));
  EXPECT_EQ(flows->shown, 0);
  EXPECT_EQ(a->cfg().Login, "");

  EXPECT_EQ(sim->Look(at(M + "/Docs/read.txt")).has_value(), open) << "downloaded content goes unless it is open";
  EXPECT_EQ(sim->Look(at(M + "/draft.txt")).value_or(winsys::Sim::Item{}).data, "never sent");
  EXPECT_FALSE(sim->Look(at(M + "/notes.txt")));
  const std::string copy = "notes (" + host::computerName() + ").txt";
  EXPECT_EQ(sim->Look(at(M + "/" + copy)).value_or(winsys::Sim::Item{}).data, "changed, never sent")
      << ::testing::PrintToString(sim->Tree(kRoot));
  EXPECT_FALSE(reg.has(host::hive::user, app::clsidKey()));
  EXPECT_FALSE(std::filesystem::exists(a->state));
  EXPECT_EQ(server()["notes.txt"], "notes");
}

INSTANTIATE_TEST_SUITE_P(Story, Wiped, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithAFileOpen" : "NothingOpen"; });

// Deleting a folder of 21 files stops and asks; the answer decides.
class MassDeletion : public Story, public ::testing::WithParamInterface<bool> {};

TEST_P(MassDeletion, AnsweredOnce) {
  const bool yes = GetParam();
  for (int i = 0; i < 21; i++)
    ASSERT_FALSE(srv->Put("ann", "Photos/p" + std::to_string(100 + i) + ".jpg", "photo " + std::to_string(i)));
  ASSERT_FALSE(srv->Put("ann", "keep.txt", "keep"));
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_NO_FATAL_FAILURE(settled());

  ASSERT_FALSE(sim->Delete(at(M + "/Photos")));
  ASSERT_TRUE(until([&] { return !asked().empty(); }));
  EXPECT_THAT(asked()[0], AllOf(HasSubstr("Many files were deleted on this computer: 21."), HasSubstr(M + "\\Photos"),
                                HasSubstr("Delete them on the server too?")));
  EXPECT_EQ(server().size(), 23u) << "nothing is deleted before the answer";
  desk.answer(yes);

  if (yes) {
    ASSERT_TRUE(until([&] { return server().size() == 1; }));
    EXPECT_FALSE(sim->Look(at(M + "/Photos")));
  } else {
    ASSERT_TRUE(until([&] { return sim->Look(at(M + "/Photos/p120.jpg")).has_value(); }));
    EXPECT_EQ(sim->Read(at(M + "/Photos/p100.jpg")).value_or("?"), "photo 0");
    EXPECT_EQ(server().size(), 23u);
  }
  for (int i = 0; i < 25; i++) advance(1s);
  EXPECT_EQ(asked().size(), 1u);
  EXPECT_TRUE(statusIs("Всё обновлено"));
  EXPECT_EQ(server()["keep.txt"], "keep");
}

INSTANTIATE_TEST_SUITE_P(Story, MassDeletion, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Yes" : "No"; });

// A folder left from an earlier installation whose data folder is gone, with a file added since:
// what the server has is taken back as it is, the new file is offered once; kept here, it is
// listed as unsent until the tray's menu sends it after all.
TEST_F(Story, FirstRunWithLocalFilesAlreadyThere) {
  ASSERT_FALSE(srv->Put("ann", "notes.txt", "notes"));
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_TRUE(sim->Read(at(M + "/notes.txt")));
  stop();
  dc::RemoveState(a->state);
  ASSERT_FALSE(sim->Write(at(M + "/old.txt"), "was here before"));

  restart();
  ASSERT_TRUE(until([&] { return !asked().empty(); }));
  EXPECT_THAT(asked()[0], AllOf(HasSubstr(": 1."), HasSubstr(M + "\\old.txt"), Not(HasSubstr("notes.txt"))));
  for (int i = 0; i < 25; i++) advance(1s);  // passes while the question is open ask nothing more
  EXPECT_EQ(asked().size(), 1u);
  desk.answer(false);

  ASSERT_TRUE(eventually([&] { return app::currentFolder() && app::currentFolder()->kept() == 1; }));
  auto list = unsent();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, M + "/old.txt");
  EXPECT_EQ(list[0].reason, tr::T("оставлен только на этом компьютере"));
  EXPECT_TRUE(sim->Look(at(M + "/notes.txt"))->inSync) << "the file the server has already is taken as it is";
  EXPECT_THAT(sim->Tree(kRoot), Not(Contains(HasSubstr("notes ("))));
  for (int i = 0; i < 25; i++) advance(1s);
  EXPECT_EQ(server().count("old.txt"), 0u);

  app::currentFolder()->sendKept();
  app::nudge();
  ASSERT_TRUE(until([&] { return server().count("old.txt") > 0; }));
  EXPECT_EQ(server()["old.txt"], "was here before");
  EXPECT_TRUE(eventually([&] { return unsent().empty(); }));
  EXPECT_EQ(asked().size(), 1u);
}

// A save damaged while the client was stopped (cut by a crash, emptied by a full disk, garbage)
// leaves the engine its previous copy or nothing. The placeholders still name their items, so
// nothing is sent, nothing is asked, and every file still reads as the server's.
TEST_F(Story, ADamagedSaveSendsNothing) {
  ASSERT_FALSE(srv->Put("ann", "docs/b.txt", "never read"));
  ASSERT_FALSE(srv->Put("ann", "docs/c.txt", "read once"));
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_NO_FATAL_FAILURE(settled());
  ASSERT_EQ(sim->Read(at(M + "/docs/c.txt")).value_or("?"), "read once");
  ASSERT_FALSE(srv->Put("ann", "docs/d.txt", "after the backup"));
  ASSERT_TRUE(until([&] { return sim->Look(at(M + "/docs/d.txt")).has_value(); }));
  stop();
  const std::string saved = base::ReadWholeFile(a->state).value_or("");
  ASSERT_FALSE(saved.empty());
  for (std::string damaged : {saved.substr(0, saved.size() / 2), std::string(), std::string("{\"roots\": 7")}) {
    SCOPED_TRACE(damaged.size());
    std::ofstream(a->state, std::ios::binary | std::ios::trunc) << damaged;
    restart();
    ASSERT_TRUE(until([&] { return app::status().key() == "Всё обновлено"; }));
    for (int i = 0; i < 10; i++) advance(1s);
    EXPECT_EQ(srv->Hits("POST", "/api/upload"), 0);
    EXPECT_TRUE(asked().empty());
    EXPECT_EQ(server(), (std::map<std::string, std::string>{
                            {"docs/", ""}, {"docs/b.txt", "never read"}, {"docs/c.txt", "read once"}, {"docs/d.txt", "after the backup"}}));
    for (auto [name, text] : {std::pair{"b", "never read"}, {"c", "read once"}, {"d", "after the backup"}})
      EXPECT_EQ(sim->Read(at(M + "/docs/" + name + ".txt")).value_or("?"), text);
    EXPECT_THAT(sim->Tree(kRoot), Not(Contains(HasSubstr(" ("))));
    stop();
  }
}

// "Always keep on this device" on a folder downloads what is in it, and what comes later; "Free
// up space" lets the content go again.
TEST_F(Story, PinningAFolderAndFreeingIt) {
  const std::string big(300 << 10, 'b');
  ASSERT_FALSE(srv->Put("ann", "Trip/a.jpg", big));
  ASSERT_FALSE(srv->Put("ann", "Trip/day1/b.jpg", "small"));
  ASSERT_FALSE(srv->Put("ann", "other.txt", "not pinned"));
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_NO_FATAL_FAILURE(settled());

  const std::string trip = at(M + "/Trip");
  auto hydrated = [&](const std::string& rel) {
    auto it = sim->Look(at(rel));
    return it && it->hydrated;
  };
  ASSERT_FALSE(sim->Pin(trip));
  ASSERT_TRUE(eventually([&] { return hydrated(M + "/Trip/a.jpg") && hydrated(M + "/Trip/day1/b.jpg"); }));
  EXPECT_EQ(sim->Look(at(M + "/Trip/a.jpg"))->data, big);
  EXPECT_FALSE(hydrated(M + "/other.txt"));

  ASSERT_FALSE(srv->Put("ann", "Trip/day1/c.jpg", "came later"));
  ASSERT_TRUE(until([&] { return sim->Look(at(M + "/Trip/day1/c.jpg")).has_value(); }));
  ASSERT_TRUE(eventually([&] { return hydrated(M + "/Trip/day1/c.jpg"); }));
  EXPECT_EQ(sim->Look(at(M + "/Trip/day1/c.jpg"))->data, "came later");

  ASSERT_FALSE(sim->Unpin(trip));
  ASSERT_TRUE(eventually([&] {
    return !hydrated(M + "/Trip/a.jpg") && !hydrated(M + "/Trip/day1/b.jpg") && !hydrated(M + "/Trip/day1/c.jpg");
  }));
  EXPECT_TRUE(sim->Look(at(M + "/Trip/a.jpg"))->inSync);
  EXPECT_EQ(sim->Read(at(M + "/Trip/a.jpg")).value_or("?"), big) << "and fetched again when read";
  for (int i = 0; i < 3; i++) advance(20s);
  EXPECT_EQ(srv->Hits("POST", "/api/upload"), 0) << "pinning changes nothing on the server";
  EXPECT_TRUE(unsent().empty());
}

// Explorer asks before a placeholder is renamed: what may not change on the server stays.
TEST_F(Story, RenamesOfReadOnlyItemsAreRefused) {
  ASSERT_FALSE(srv->Put("bob", "Team/t.txt", "team"));
  ASSERT_TRUE(srv->Share("bob", "Team", "ann", "read"));
  ASSERT_FALSE(srv->Put("ann", "mine.txt", "mine"));
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_NO_FATAL_FAILURE(settled());

  struct rename {
    std::string from, to;
    bool refused;
  };
  const std::vector<rename> cases = {
      {S + "/Team/t.txt", S + "/Team/u.txt", true},  // in a read-only share
      {S + "/Team", S + "/Crew", true},              // the top of a share
      {S, "Shared", true},                           // a section folder
      {M + "/mine.txt", M + "/yours.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    base::Error err = sim->Rename(at(c.from), at(c.to));
    EXPECT_EQ(bool(err), c.refused) << err.Message();
    EXPECT_EQ(sim->Look(at(c.from)).has_value(), c.refused);
    EXPECT_EQ(sim->Look(at(c.to)).has_value(), !c.refused);
  }
  ASSERT_TRUE(until([&] { return server().count("yours.txt") > 0; }));
  for (int i = 0; i < 25; i++) advance(1s);
  EXPECT_EQ(srv->Hits("POST", "/api/rename"), 1);
  EXPECT_EQ(testing::ServerFiles(*srv, "bob"),
            (std::map<std::string, std::string>{{"Team/", ""}, {"Team/t.txt", "team"}}));
  EXPECT_EQ(sim->Read(at(S + "/Team/t.txt")).value_or("?"), "team");
  EXPECT_TRUE(unsent().empty());
  EXPECT_TRUE(statusIs("Всё обновлено"));
}

// Signing out sends what is waiting, then removes the server's files; files that never went to
// the server stay in the folder.
TEST_F(Story, SignOutWithUnsentFiles) {
  ASSERT_FALSE(srv->Put("ann", "notes.txt", "notes"));
  ASSERT_FALSE(srv->Put("bob", "Team/t.txt", "team"));
  ASSERT_TRUE(srv->Share("bob", "Team", "ann", "read"));
  signedIn();
  start();
  ASSERT_TRUE(statusIs("Всё обновлено"));
  ASSERT_NO_FATAL_FAILURE(settled());
  ASSERT_TRUE(sim->Read(at(M + "/notes.txt")));

  // Made where nothing may be added: it cannot go to the server.
  ASSERT_NO_FATAL_FAILURE(write(S + "/Team/mine.txt", "cannot be sent"));
  ASSERT_TRUE(until([&] { return unsent().size() == 1; }));
  EXPECT_EQ(unsent()[0].reason, tr::T("папка только для чтения"));

  ASSERT_NO_FATAL_FAILURE(write(M + "/last.txt", "written just before signing out"));
  a->command("leave");
  ASSERT_TRUE(eventually([&] { return log.has("signed out"); }));
  EXPECT_EQ(server()["last.txt"], "written just before signing out") << "the last pass waits for no quiet period";
  EXPECT_EQ(sim->Look(at(S + "/Team/mine.txt")).value_or(winsys::Sim::Item{}).data, "cannot be sent");
  EXPECT_FALSE(sim->Look(at(S + "/Team/t.txt")));
  EXPECT_FALSE(sim->Look(at(M + "/notes.txt")));
  EXPECT_FALSE(reg.has(host::hive::user, app::clsidKey()));
  EXPECT_FALSE(std::filesystem::exists(a->state));
  EXPECT_TRUE(statusIs("Вход не выполнен"));
  EXPECT_TRUE(eventually([&] { return flows->shown == 1; })) << "the sign-in window comes back";
  auto devices = srv->Devices("ann");
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty() || devices->back().gone) << "the server forgot this computer";
}

}  // namespace
}  // namespace klq::e2e
