// The watcher, the keepers and the approval of deletes and renames made in Explorer.
#include <future>

#include <gmock/gmock.h>

#include <thread>

#include "provider/fixture.h"
#include "winsys/error.h"

namespace klq::provider::testing {
namespace {

using namespace winsys;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

TEST_F(ProviderTest, TheWatcherReportsChangedPathsAndOnlyNewNamesAsArrived) {
  ASSERT_FALSE(sim->Mkdir(at("Docs")));
  ASSERT_FALSE(sim->Write(at("Docs/a.txt"), "a"));
  ASSERT_TRUE(eng->waitTouched("Docs/a.txt"));
  ASSERT_FALSE(sim->Rename(at("Docs/a.txt"), at("Docs/b.txt")));
  ASSERT_TRUE(eng->waitTouched("Docs/b.txt"));
  EXPECT_THAT(eng->touched(), Contains("Docs/a.txt"));
  // The watcher tells of arrivals right after the touches of the same read.
  EXPECT_TRUE(eventually([&] {
    auto c = eng->came();
    return std::find(c.begin(), c.end(), "Docs/b.txt") != c.end();
  }));
  EXPECT_THAT(eng->came(), Contains("Docs"));
  auto came = eng->came();
  EXPECT_EQ(std::count(came.begin(), came.end(), "Docs/a.txt"), 1) << "arrived once, when it was written";
}

// The session lets its engine go right after it disconnects the folder, while the watcher may still
// wait on a read: what that read brings back must not reach the engine.
TEST_F(ProviderTest, AfterTheDisconnectChangesInTheFolderNoLongerReachTheEngine) {
  ASSERT_FALSE(sim->Write(at("before.txt"), "x"));
  ASSERT_TRUE(eng->waitTouched("before.txt"));
  d->disconnect();
  ASSERT_FALSE(sim->Write(at("after.txt"), "x"));  // wakes the read the watcher waits on
  d->wait();
  EXPECT_THAT(eng->touched(), Not(Contains("after.txt")));
}

// Nothing may change in the folder after the disconnect: the watcher's read ends all the same.
TEST_F(ProviderTest, TheDisconnectEndsTheWatchersReadWithoutAChangeInTheFolder) {
  d->disconnect();
  auto waited = std::async(std::launch::async, [&] { d->wait(); });
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the watcher still reads";
  sim->Stop();
  waited.wait();
  for (auto& l : logged()) EXPECT_THAT(l, Not(::testing::StartsWith("watch:")));
}

class Overflow : public ProviderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Overflow, LostNotificationsMakeTheEngineLookAtEverythingAndTheWatcherGoesOn) {
  sim->OverflowAsError(GetParam());
  eng->paths = {"a.txt"};
  place("", {file("n:a", "a.txt", 1)});
  ASSERT_TRUE(eng->waitTouched("a.txt"));
  sim->LoseNotifications();
  ASSERT_TRUE(eng->waitTouchAll(1));
  ASSERT_FALSE(sim->Write(at("later.txt"), "x"));
  EXPECT_TRUE(eng->waitTouched("later.txt"));
  for (auto& l : logged()) EXPECT_THAT(l, Not(::testing::StartsWith("watch:")));
}

INSTANTIATE_TEST_SUITE_P(BothForms, Overflow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AsError1022" : "AsZeroBytes"; });

TEST_F(ProviderTest, AFailedReadEndsTheWatcherWithALogLine) {
  sim->Fault("ReadDirectoryChangesW", ERROR_ACCESS_DENIED);
  sim->LoseNotifications();  // wakes the pending read; the next one fails
  EXPECT_TRUE(eventually([&] {
    auto l = logged();
    return std::find(l.begin(), l.end(), "watch: Access is denied.") != l.end();
  }));
}

TEST_F(ProviderTest, PinnedFilesAreDownloadedAndUnpinnedOnesFreed) {
  std::vector<dc::Entry> ents;
  for (int i = 0; i < 3; i++) {
    std::string k = "n:" + std::to_string(i);
    eng->files[k] = std::string(10000, char('a' + i));
    ents.push_back(file(k, "f" + std::to_string(i), 10000));
  }
  place("", {folder("n:d", "D")});
  place("D", ents);
  eng->gated = true;
  ASSERT_FALSE(sim->Pin(at("D")));
  ASSERT_TRUE(eng->waitStreaming(2)) << "two keepers download";
  // The third waits for a keeper: queued once a keeper has looked at its pin, which the two busy
  // ones may do only after their downloads.
  EXPECT_EQ(eng->streaming(), 2) << "no third download at once";
  EXPECT_GE(d->keeping(), 2);
  eng->release();
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(eventually([&] { return sim->Look(at("D/f" + std::to_string(i)))->hydrated; })) << i;
  EXPECT_TRUE(eventually([&] { return d->keeping() == 0; }));

  ASSERT_FALSE(sim->Unpin(at("D/f0")));
  EXPECT_TRUE(eventually([&] { return !sim->Look(at("D/f0"))->hydrated; })) << "freed";

  // A file another program holds open keeps its content and is tried again after a pass.
  auto held = sim->Hold(at("D/f1"));
  ASSERT_TRUE(held);
  (void)retries().take();
  ASSERT_FALSE(sim->Unpin(at("D/f1")));
  std::vector<std::string> again;
  EXPECT_TRUE(eventually([&] {
    auto t = retries().take();
    again.insert(again.end(), t.begin(), t.end());
    return !again.empty();
  }));
  EXPECT_THAT(again, Contains("D/f1"));
  EXPECT_TRUE(sim->Look(at("D/f1"))->hydrated);
}

TEST_F(ProviderTest, LookPinsNewItemsOfAPinnedFolderButNotOnesTheUserUnpinned) {
  place("", {folder("n:d", "D")});
  place("D", {file("n:u", "u.txt", 1)});
  ASSERT_FALSE(sim->Pin(at("D")));
  ASSERT_FALSE(sim->Unpin(at("D/u.txt")));
  place("D", {file("n:n", "new.txt", 1)});
  d->look({"D/new.txt", "D/u.txt"});
  EXPECT_EQ(sim->Look(at("D/new.txt"))->pin, CF_PIN_STATE_PINNED);
  EXPECT_EQ(sim->Look(at("D/u.txt"))->pin, CF_PIN_STATE_UNPINNED);
}

TEST_F(ProviderTest, DeletesAndRenamesInExplorerAskTheEngine) {
  eng->allow = [](const FakeEngine::call& c) { return !c.key.starts_with("n:ro"); };
  eng->files["n:rw2"] = "data";
  place("", {folder("n:ro-d", "Shared"), folder("n:rw-d", "Mine")});
  place("Shared", {file("n:ro", "plan.txt", 1)});
  place("Mine", {file("n:rw", "a.txt", 1), file("n:rw2", "b.txt", 4), file("n:rw3", "c.txt", 1)});

  Error err = sim->Delete(at("Shared/plan.txt"));
  EXPECT_EQ(CodeOf(err), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_TRUE(sim->Look(at("Shared/plan.txt"))) << "a refused delete leaves the file";
  EXPECT_EQ(CodeOf(sim->Rename(at("Shared/plan.txt"), at("Shared/p.txt"))), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_TRUE(sim->Look(at("Shared/plan.txt")));

  ASSERT_FALSE(sim->Delete(at("Mine/a.txt")));
  EXPECT_FALSE(sim->Look(at("Mine/a.txt")));
  ASSERT_TRUE(sim->Read(at("Mine/b.txt")));
  ASSERT_FALSE(sim->Rename(at("Mine/b.txt"), at("Mine/B2.txt")));
  ASSERT_FALSE(sim->Recycle(at("Mine/c.txt")));

  auto calls = eng->allowed();
  ASSERT_EQ(calls.size(), 5u);
  using dc::Departure;
  EXPECT_TRUE(calls[0] == Departure::deleted("n:ro", "Shared/plan.txt"));
  EXPECT_TRUE(calls[1] == Departure::renamed("n:ro", "Shared/plan.txt", "Shared/p.txt", false));
  EXPECT_TRUE(calls[2] == Departure::deleted("n:rw", "Mine/a.txt"));
  EXPECT_TRUE(calls[3] == Departure::renamed("n:rw2", "Mine/b.txt", "Mine/B2.txt", true));
  EXPECT_TRUE(calls[4] == Departure::movedOut("n:rw3", "Mine/c.txt", false, true));

  // A plain item has no identity: Windows does not ask.
  ASSERT_FALSE(sim->Write(at("Mine/plain.txt"), "x"));
  ASSERT_FALSE(sim->Delete(at("Mine/plain.txt")));
  EXPECT_EQ(eng->allowed().size(), 5u);
}

}  // namespace
}  // namespace klq::provider::testing

namespace klq::provider::testing {
namespace {

// Windows names items in callbacks by their path on the volume as it sees it, which is not always
// the text of the profile's path; deletes and renames in Explorer still reach the engine with the
// path inside the folder.
TEST(Profiles, CallbackPathsAreMatchedAgainstTheRootAsWindowsReportsIt) {
  struct row {
    const char* name;
    std::vector<std::string> dirs;  // made first, in order
    std::function<void(Sim&)> shape;
    std::string root;  // as the profile's path gives it
  } rows[] = {
      {"junction", {"C:\\Data", "C:\\Data\\me", "C:\\Users"}, [](Sim& s) { s.Link("C:\\Users\\me", "C:\\Data\\me"); },
       "C:\\Users\\me\\KL&Q"},
      {"short name", {"C:\\Users", "C:\\Users\\Anna Maria"},
       [](Sim& s) { s.Link("C:\\Users\\ANNAMA~1", "C:\\Users\\Anna Maria"); }, "C:\\Users\\ANNAMA~1\\KL&Q"},
      {"volume in a folder", {"C:\\Users", "C:\\Users\\me"}, [](Sim& s) { s.MountVolume("C:\\Users\\me"); },
       "C:\\Users\\me\\KL&Q"},
      {"letter case", {"C:\\Users", "C:\\Users\\Me", "C:\\Users\\Me\\KL&Q"}, [](Sim&) {}, "c:\\USERS\\me\\kl&q"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto sim = std::make_shared<Sim>();
    for (auto& dir : r.dirs) ASSERT_FALSE(sim->Mkdir(dir));
    r.shape(*sim);
    auto eng = std::make_shared<FakeEngine>();
    auto d = disk::newDisk(sim, r.root);
    ASSERT_FALSE(d->registerRoot());
    ASSERT_FALSE(d->connect(eng));
    dc::Entry a, b;
    a.Key = "n:a", a.Name = "a.txt", a.Size = 1, a.Write = true;
    b.Key = "n:b", b.Name = "b.txt", b.Size = 1, b.Write = true;
    for (auto& e : d->Create("", {a, b})) ASSERT_FALSE(e) << e.Message();
    EXPECT_FALSE(sim->Delete(r.root + "\\a.txt"));
    EXPECT_FALSE(sim->Rename(r.root + "\\b.txt", r.root + "\\c.txt"));
    auto calls = eng->allowed();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "a.txt");
    EXPECT_EQ(calls[1].path, "b.txt");
    EXPECT_EQ(calls[1].target, "c.txt");
    EXPECT_TRUE(calls[1].inside);
    d->disconnect();
    sim->Stop();
    d->wait();
  }
}

}  // namespace
}  // namespace klq::provider::testing
