// On-demand sections: listings when Windows opens a folder, refreshes, sleep, hand-over, and the
// queries of the provider's callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "engine_fakes.h"

namespace klq::dc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string S = "Общие папки";
const std::string L = S + "/Lazy";
const std::string I = "Доступные мне";

Change kid(std::string node, std::string name, bool dir = false, int64_t size = 5) {
  Change c;
  c.Node = std::move(node);
  c.Name = std::move(name);
  c.Dir = dir;
  if (!dir) c.Size = size, c.MTime = 77, c.Hash = "hh";
  return c;
}

class LazyTest : public EngineRig {
 protected:
  void SetUp() override {
    EngineRig::SetUp();
    api->lazy("lz", "shares", "Lazy");
    api->folders[{"lz", ""}] = {kid("x1", "one.txt"), kid("x2", "two.txt"), kid("x3", "sub", true)};
    api->folders[{"lz", "sub"}] = {kid("", "deep.txt"), kid("x4", "inner", true)};
    api->folders[{"lz", "sub/inner"}] = {kid("x5", "z.txt")};
    start();
    settle();
  }
  std::pair<Loaded, Error> load(const std::string& key) { return e->Load(base::Context(), key); }
  // Lists a folder as Windows would and creates what it was given.
  Loaded open(const std::string& key) {
    auto [l, err] = load(key);
    EXPECT_FALSE(err) << err.Message();
    auto w = EngineSeam::where(*e, key);
    if (w && !l.New.empty()) {
      for (auto& x : disk->Create(w->Path, l.New)) EXPECT_FALSE(x) << x.Message();
      EXPECT_THAT(e->Gave(key), IsEmpty());
    }
    return l;
  }
  int lists() {
    int n = 0;
    for (auto& c : api->calls)
      if (c.starts_with("list ")) n++;
    return n;
  }
  lazyDir listing(const std::string& path) {
    return EngineSeam::withState(*e, [&](state& st) { return st.Lazy["lz"].Dirs[path]; });
  }
  bool listed(const std::string& path) {
    return EngineSeam::withState(*e, [&](state& st) { return st.Lazy["lz"].Dirs.count(path) > 0; });
  }
};

TEST_F(LazyTest, AFolderIsListedWhenOpenedAndItsChildrenHandedOver) {
  EXPECT_TRUE(disk->item(L)->lazy);
  EXPECT_FALSE(has(L + "/one.txt")) << "nothing is listed before Windows asks";
  auto [l, err] = load("r:lz");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(l.Stale);
  EXPECT_FALSE(l.More);
  ASSERT_EQ(l.New.size(), 3u);
  EXPECT_EQ(l.New[0].Key, "n:lz:x1");
  EXPECT_EQ(l.New[2].Name, "sub");
  EXPECT_TRUE(l.New[2].Lazy);
  EXPECT_TRUE(l.New[0].Write);
  EXPECT_EQ(e->At(L + "/SUB"), "n:lz:x3") << "handed-over children are placed at once";
  EngineSeam::withState(*e, [](state& st) { EXPECT_TRUE(st.Giving.count("r:lz")); });

  // Windows created all but one; the hand-over forgets that one and the next pass creates it.
  ASSERT_FALSE(disk->Create(L, {l.New[0], l.New[2]})[0]);
  EXPECT_THAT(e->Gave("r:lz"), ElementsAre(L + "/two.txt"));
  EngineSeam::withState(*e, [](state& st) { EXPECT_FALSE(st.Giving.count("r:lz")); });
  disk->resetCalls();
  auto r = sync();
  EXPECT_EQ(r.Failed, 0);
  EXPECT_THAT(disk->log(), ElementsAre("Stat " + L + "/two.txt", "Create " + L));
  EXPECT_EQ(keyAt(L + "/two.txt"), "n:lz:x2");

  // A subfolder, and a child without a node id that gets a path key.
  auto sub = open("n:lz:x3");
  ASSERT_EQ(sub.New.size(), 2u);
  EXPECT_EQ(sub.New[0].Key, lazyKey("lz", "sub/deep.txt"));
  EXPECT_THAT(e->Dirs(), ElementsAre("", I, S, L, L + "/sub"));
}

TEST_F(LazyTest, LoadAsksTheServerWithinLimits) {
  // A folder never listed waits as long as the caller lets it (the request's own limit).
  open("r:lz");
  ASSERT_TRUE(api->lastListLimit);
  EXPECT_GT(*api->lastListLimit, std::chrono::seconds(8));
  // A folder listed before has 8 seconds.
  open("r:lz");
  ASSERT_TRUE(api->lastListLimit);
  EXPECT_LE(*api->lastListLimit, std::chrono::seconds(8));

  // Unanswered: the last listing stands for a known folder; a new one gets the error.
  api->listErr[""] = base::New("timed out");
  api->listErr["sub"] = base::New("timed out");
  auto [known, kerr] = load("r:lz");
  EXPECT_FALSE(kerr);
  EXPECT_TRUE(known.Stale);
  EXPECT_THAT(known.New, IsEmpty());
  auto [fresh, ferr] = load("n:lz:x3");
  EXPECT_TRUE(base::Is(ferr, api->listErr["sub"])) << ferr.Message();
}

TEST_F(LazyTest, OfflineAKnownFolderIsStaleWithoutAsking) {
  open("r:lz");
  api->rootsErr = base::New("no network");
  auto [r, err] = e->Sync(base::Context());
  ASSERT_TRUE(err);
  api->calls.clear();
  auto [l, lerr] = load("r:lz");
  EXPECT_FALSE(lerr);
  EXPECT_TRUE(l.Stale);
  EXPECT_EQ(lists(), 0);

  // The server reports the section offline: the same.
  api->rootsErr = {};
  api->root("lz").Offline = true;
  sync();
  api->calls.clear();
  auto [o, oerr] = load("r:lz");
  EXPECT_TRUE(o.Stale);
  EXPECT_EQ(lists(), 0);
}

TEST_F(LazyTest, KeysThatAreNotOnDemandAreNotSynced) {
  api->feed("mine", "mine", "Мои файлы");
  api->file("mine", "f1", "", "a.txt", 7, "hash-a");
  sync();
  for (auto key : {"r:mine", "n:mine:f1", "n:lz:nope", "r:nope", "s:shares", "garbage", "l:lz:0123"}) {
    SCOPED_TRACE(key);
    auto [l, err] = load(key);
    EXPECT_TRUE(base::Is(err, ErrNotSynced)) << err.Message();
  }
  // Content of a feed file is streamed from its server path with the placed version.
  api->calls.clear();
  auto body = e->Open(base::Context(), "n:mine:f1", 2, 3);
  EXPECT_FALSE(body);
  EXPECT_THAT(api->calls, ElementsAre("download mine a.txt bytes=2-4 \"hash-a\""));
  EXPECT_TRUE(base::Is(e->Open(base::Context(), "n:lz:x1", 0, 1).error(), ErrNotSynced));
}

TEST_F(LazyTest, ChangesThatOnlyAPassCanBringAskForOne) {
  open("r:lz");
  struct row {
    const char* name;
    std::vector<Change> kids;
    bool more;
    size_t added;
  };
  std::vector<row> rows = {
      {"same", {kid("x1", "one.txt"), kid("x2", "two.txt"), kid("x3", "sub", true)}, false, 0},
      {"new child", {kid("x1", "one.txt"), kid("x2", "two.txt"), kid("x3", "sub", true), kid("x9", "n.txt")}, false, 1},
      {"content", {kid("x1", "one.txt", false, 6), kid("x2", "two.txt"), kid("x3", "sub", true)}, true, 0},
      {"renamed", {kid("x1", "uno.txt"), kid("x2", "two.txt"), kid("x3", "sub", true)}, true, 0},
      {"gone", {kid("x1", "one.txt"), kid("x3", "sub", true)}, true, 0},
      {"name in use", {kid("x8", "one.txt"), kid("x2", "two.txt"), kid("x3", "sub", true)}, true, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    api->folders[{"lz", ""}] = r.kids;
    auto [l, err] = load("r:lz");
    ASSERT_FALSE(err);
    EXPECT_EQ(l.More, r.more);
    EXPECT_EQ(l.New.size(), r.added);
    // Back to the first listing for the next row.
    api->folders[{"lz", ""}] = rows[0].kids;
    EngineSeam::withState(*e, [](state& st) { st.Lazy["lz"].Dirs[""].Kids = {kid("x1", "one.txt"), kid("x2", "two.txt"), kid("x3", "sub", true)}; });
  }
}

TEST_F(LazyTest, ListingsRestThenRefreshAtMost30PerPass) {
  // Without a root rev: a listing is due once it has rested, at least a minute.
  open("r:lz");
  api->calls.clear();
  clock += 59;
  sync();
  EXPECT_EQ(lists(), 0);
  clock += 1;
  sync();
  EXPECT_EQ(lists(), 1);

  struct row {
    int64_t sinceOpened;
    int64_t rest;
  };
  for (auto [since, rest] : std::vector<row>{{0, 60}, {299, 60}, {1000, 200}, {5 * 3600, 3600}, {2 * 86400, 21600}}) {
    lazyDir d;
    d.Opened = 1000;
    EXPECT_EQ(d.rest(1000 + since), rest) << since;
  }

  // With a root rev: only a new rev makes listings due, 30 per pass, the oldest first.
  std::vector<Change> many;
  for (int i = 0; i < 35; i++) many.push_back(kid("d" + std::to_string(i), base::Sprintf("d%02d", i), true));
  api->folders[{"lz", ""}] = many;
  api->root("lz").Rev = "r1";
  sync();
  open("r:lz");
  for (int i = 34; i >= 0; i--) {  // d34 is listed first, so it is the oldest
    clock++;
    api->folders[{"lz", base::Sprintf("d%02d", i)}] = {};
    open("n:lz:d" + std::to_string(i));
  }
  api->calls.clear();
  sync();
  EXPECT_EQ(lists(), 0) << "the rev did not change";
  api->root("lz").Rev = "r2";
  api->calls.clear();
  sync();
  ASSERT_EQ(lists(), 30);
  EXPECT_EQ(api->calls[1], "list lz ") << "the root folder was listed before all others";
  EXPECT_EQ(api->calls[2], "list lz d34");
  api->calls.clear();
  sync();
  EXPECT_EQ(lists(), 6);
  api->calls.clear();
  sync();
  EXPECT_EQ(lists(), 0);
}

TEST_F(LazyTest, IdleFoldersSleepAndWakeWhenOpened) {
  open("r:lz");
  open("n:lz:x3");
  clock += 1799;
  disk->resetCalls();
  sync();
  EXPECT_EQ(disk->calls(Op::Sleep), 0);
  clock += 1;
  sync();
  EXPECT_EQ(disk->calls(Op::Sleep), 2);
  EXPECT_TRUE(listing("").Asleep);
  EXPECT_TRUE(disk->item(L + "/sub")->lazy);
  EXPECT_TRUE(EngineSeam::where(*e, "n:lz:x1")) << "a sleeping listing still feeds the tree";
  api->calls.clear();
  clock += 100000;
  sync();
  EXPECT_EQ(lists(), 0) << "sleeping listings are not refreshed";
  open("r:lz");
  EXPECT_FALSE(listing("").Asleep);

  // A folder kept on this computer cannot sleep and stays awake.
  disk->fail(Op::Sleep, base::New("pinned"), L);
  clock += 1800;
  sync();
  EXPECT_FALSE(listing("").Asleep);
  // ...and a refused sleep changes nothing: passes while the folder stays pinned save nothing.
  sync();
  const auto saved = std::filesystem::last_write_time(file);
  clock += 20;
  sync();
  EXPECT_EQ(std::filesystem::last_write_time(file), saved) << "the state was written again";
}

TEST_F(LazyTest, OnlyThe40MostRecentlyOpenedStayAwake) {
  std::vector<Change> many;
  for (int i = 0; i < 45; i++) many.push_back(kid("d" + std::to_string(i), base::Sprintf("d%02d", i), true));
  api->folders[{"lz", ""}] = many;
  open("r:lz");
  for (int i = 0; i < 45; i++) {
    clock++;
    api->folders[{"lz", base::Sprintf("d%02d", i)}] = {};
    open("n:lz:d" + std::to_string(i));
  }
  disk->resetCalls();
  sync();
  std::vector<std::string> slept;
  for (auto& l : disk->log())
    if (l.starts_with("Sleep ")) slept.push_back(l.substr(6));
  EXPECT_THAT(slept, ElementsAre(L + "/d04", L + "/d03", L + "/d02", L + "/d01", L + "/d00", L));
}

TEST_F(LazyTest, AVanishedSubfolderTakesItsListingsWithIt) {
  open("r:lz");
  open("n:lz:x3");
  open("n:lz:x4");
  ASSERT_TRUE(listed("sub/inner"));
  api->folders[{"lz", ""}] = {kid("x1", "one.txt"), kid("x2", "two.txt"), kid("x3", "sub"),  // now a file
                              kid("x6", "two.txt"), kid("x7", ""), kid("x8", "a/b")};
  clock += 60;
  sync();
  EXPECT_FALSE(listed("sub"));
  EXPECT_FALSE(listed("sub/inner"));
  auto kids = listing("").Kids;
  ASSERT_EQ(kids.size(), 3u) << "empty names, names with a slash and later duplicates are left out";
  EXPECT_EQ(kids[1].Node, "x2");
  EXPECT_FALSE(has(L + "/sub/deep.txt"));
  // The folder that became a file goes once it is empty.
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  EXPECT_FALSE(disk->item(L + "/sub")->dir);
  EXPECT_EQ(keyAt(L + "/sub"), "n:lz:x3");
}

TEST_F(LazyTest, AFolderReplacedByAFileOfItsNameIsNeverTakenForIt) {
  // Without a node id the file keeps the folder's path key; the folder holds a file of the user's
  // own, so it cannot be removed.
  api->folders[{"lz", ""}] = {kid("", "box", true)};
  open("r:lz");
  const std::string key = lazyKey("lz", "box");
  ASSERT_EQ(keyAt(L + "/box"), key);
  ASSERT_FALSE(disk->write(L + "/box/mine.txt", "mine"));
  api->folders[{"lz", ""}] = {kid("", "box")};
  clock += 120;
  disk->resetCalls();
  sync();
  EXPECT_EQ(disk->calls(Op::Update), 0) << "a folder is never updated as a file";
  if (auto w = EngineSeam::where(*e, key)) {
    ASSERT_TRUE(has(w->Path));
    EXPECT_EQ(w->Ent.Dir, disk->item(w->Path)->dir) << "the record says what the folder holds";
  }
  int kept = 0;
  for (auto& p : disk->paths())
    if (p.ends_with("/mine.txt") && disk->item(p)->data == "mine") kept++;
  EXPECT_EQ(kept, 1) << "the user's file survives";
}

TEST_F(LazyTest, ProviderQueries) {
  open("r:lz");
  EXPECT_TRUE(e->Holds("n:lz:x1", "C:/Users/u/KL&Q/" + L + "/ONE.txt"));
  EXPECT_FALSE(e->Holds("n:lz:x1", "C:/Users/u/KL&Q/x" + L + "/one.txt"));
  EXPECT_FALSE(e->Holds("n:lz:nope", "C:/" + L + "/one.txt"));
  EXPECT_EQ(e->FileSize("n:lz:x1"), 5);
  EXPECT_FALSE(e->FileSize("n:lz:x3")) << "a folder has no size";
  EXPECT_FALSE(e->FileSize("n:lz:nope"));
  EXPECT_EQ(e->At(L + "/one.TXT"), "n:lz:x1");
  EXPECT_FALSE(e->At(L + "/none"));
  EXPECT_THAT(e->Dirs(), ElementsAre("", I, S, L)) << "sub is on demand and not listed";

  // Content is streamed from the server path of the item, with the placed version.
  api->calls.clear();
  (void)e->Open(base::Context(), "n:lz:x1", 0, 5);
  EXPECT_THAT(api->calls, ElementsAre("download lz one.txt bytes=0-4 \"hh\""));

  // A path key whose listing is gone names nothing.
  open("n:lz:x3");
  auto deep = lazyKey("lz", "sub/deep.txt");
  EngineSeam::withState(*e, [](state& st) { st.Lazy["lz"].Dirs.erase("sub"); });
  EXPECT_TRUE(base::Is(e->Open(base::Context(), deep, 0, 1).error(), ErrNotSynced));
}

}  // namespace
}  // namespace klq::dc::testing
