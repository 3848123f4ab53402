// The sync pass over a scripted server and an in-memory folder: pull, apply, and the records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "engine_fakes.h"

namespace klq::dc::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Runs whole sync passes against a scripted server and an in-memory folder, then compares the
// folder, the recorded disk calls and the engine's own records with what the server described. A
// typical test scripts the server, starts the engine, lets it settle, clears the recorded calls,
// makes one change and syncs again, so that what was recorded belongs to that change. Server and
// disk are shared fixture state, and faults planted in either last until cleared. The Prune test
// stands apart and works on bare node maps without a fixture.
const std::string M = "Мои файлы";
const std::string S = "Общие папки";
const std::string I = "Доступные мне";

class PassTest : public EngineRig {
 protected:
  // My files: docs/a.txt, docs/b.txt, top.txt; a share "Team" with plan.txt.
  void SetUp() override {
    EngineRig::SetUp();
    // Nodes are given as feed, id, parent id and name, and an empty parent puts the node at the
    // top of its feed. The ids return in the item keys, so f1 of feed mine is n:mine:f1.
    api->feed("mine", "mine", M);
    api->dir("mine", "d1", "", "docs");
    api->file("mine", "f1", "d1", "a.txt", 10);
    api->file("mine", "f2", "d1", "b.txt", 20);
    api->file("mine", "f3", "", "top.txt", 30);
    api->feed("sh1", "shares", "Team");
    api->file("sh1", "p1", "", "plan.txt", 40);
  }
};

TEST_F(PassTest, FirstPassPlacesTheWholeTreeAndTheSectionFolders) {
  start();
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  // The matcher checks order as well as content: paths come sorted by bytes, which puts the inbox
  // section before my files and the shares last. The inbox folder is expected although no root
  // lives in it.
  EXPECT_THAT(disk->paths(), ElementsAre(I, M, M + "/docs", M + "/docs/a.txt", M + "/docs/b.txt", M + "/top.txt",
                                         S, S + "/Team", S + "/Team/plan.txt"));
  EXPECT_EQ(keyAt(S), "s:shares");
  EXPECT_EQ(keyAt(I), "s:inbox");
  EXPECT_EQ(keyAt(M), "r:mine");
  EXPECT_EQ(keyAt(S + "/Team"), "r:sh1");
  EXPECT_EQ(keyAt(M + "/docs/a.txt"), "n:mine:f1");
  // Nine counts folders too: two section folders, two root folders, docs and four files. Paths()
  // further down lists just the four files.
  EXPECT_EQ(r.Changed, 9);
  EXPECT_EQ(r.Placed.size(), 9u);
  auto a = disk->item(M + "/docs/a.txt");
  EXPECT_EQ(a->size, 10);
  EXPECT_FALSE(a->readOnly);
  EXPECT_FALSE(a->here) << "content comes when it is opened";
  EXPECT_THAT(e->Paths(), ElementsAre(M + "/docs/a.txt", M + "/docs/b.txt", M + "/top.txt", S + "/Team/plan.txt"));
}

TEST_F(PassTest, TwoPassesWithoutChangesMakeNoDiskCallInTheSecond) {
  start();
  settle();
  // Both counters are cleared after settling, so the numbers below belong to the second pass
  // alone.
  disk->resetCalls();
  api->requests = 0;
  auto r = sync();
  EXPECT_EQ(r.Changed, 0);
  EXPECT_EQ(disk->calls(), 0) << ::testing::PrintToString(disk->log());
  EXPECT_EQ(api->requests, 1) << "an unchanged rev costs no feed request";
  EXPECT_FALSE(EngineSeam::changed(*e));
}

// One server change per row, applied to the settled tree: the Disk calls it costs and where the
// items end up.
TEST_F(PassTest, ServerChangesArriveWithTheRightDiskCalls) {
  struct row {
    const char* name;
    std::function<void(FakeServer&)> change;
    std::vector<std::string> calls;  // Disk calls that change the folder, in order
    std::vector<std::string> paths;  // the folder afterwards, below my files
  };
  std::vector<row> rows = {
      {"content", [](FakeServer& a) { a.change("mine", "f1", [](Change& c) { c.Size = 11, c.Hash = "h2"; }); },
       {"Update " + M + "/docs/a.txt"},
       {"docs", "docs/a.txt", "docs/b.txt", "top.txt"}},
      {"rename", [](FakeServer& a) { a.change("mine", "f1", [](Change& c) { c.Name = "c.txt"; }); },
       {"Move " + M + "/docs/a.txt"},
       {"docs", "docs/b.txt", "docs/c.txt", "top.txt"}},
      {"move", [](FakeServer& a) { a.change("mine", "f3", [](Change& c) { c.Parent = "d1"; }); },
       {"Move " + M + "/top.txt"},
       {"docs", "docs/a.txt", "docs/b.txt", "docs/top.txt"}},
      {"rename only in case", [](FakeServer& a) { a.change("mine", "f1", [](Change& c) { c.Name = "A.txt"; }); },
       {"Move " + M + "/docs/a.txt"},
       {"docs", "docs/A.txt", "docs/b.txt", "top.txt"}},
      {"delete", [](FakeServer& a) { a.gone("mine", "f2"); },
       {"Remove " + M + "/docs/b.txt"},
       {"docs", "docs/a.txt", "top.txt"}},
      {"delete a folder", [](FakeServer& a) { a.gone("mine", "d1"); },
       {"Remove " + M + "/docs/a.txt", "Remove " + M + "/docs/b.txt", "Remove " + M + "/docs"},
       {"top.txt"}},
      {"permission", [](FakeServer& a) { a.root("mine").Perm = "read"; },
       {"SetWrite " + M + "/docs/a.txt", "SetWrite " + M + "/docs/b.txt", "SetWrite " + M + "/top.txt"},
       {"docs", "docs/a.txt", "docs/b.txt", "top.txt"}},
      {"swap two names",
       [](FakeServer& a) {
         a.change("mine", "f1", [](Change& c) { c.Name = "b.txt"; });
         a.change("mine", "f2", [](Change& c) { c.Name = "a.txt"; });
       },
       {"Move " + M + "/docs/b.txt", "Move " + M + "/docs/a.txt", "Move ~klq-"},
       {"docs", "docs/a.txt", "docs/b.txt", "top.txt"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    start();
    settle();
    row.change(*api);
    disk->resetCalls();
    auto r = sync();
    EXPECT_EQ(r.Failed, 0) << r.Err.Message();
    std::vector<std::string> changing;
    for (auto& l : disk->log())
      if (!l.starts_with("Key ") && !l.starts_with("Stat ")) changing.push_back(l.starts_with("Move ~klq-") ? "Move ~klq-" : l);
    std::sort(changing.begin(), changing.end());
    auto want = row.calls;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(changing, want);
    std::vector<std::string> mine;
    for (auto& p : disk->paths())
      if (p.starts_with(M + "/")) mine.push_back(p.substr(M.size() + 1));
    EXPECT_EQ(mine, row.paths);
    // The next pass finds nothing more to do in the folder.
    disk->resetCalls();
    sync();
    for (auto& l : disk->log()) EXPECT_TRUE(l.starts_with("Key ")) << l;
  }
}

TEST_F(PassTest, SwappedNamesKeepTheirKeys) {
  start();
  settle();
  api->change("mine", "f1", [](Change& c) { c.Name = "b.txt"; });
  api->change("mine", "f2", [](Change& c) { c.Name = "a.txt"; });
  sync();
  // The key follows the server node and not the path: f2 is now called a.txt, so the item at that
  // path must carry f2. Leaving the items in place and exchanging only their content would fail
  // here.
  EXPECT_EQ(keyAt(M + "/docs/a.txt"), "n:mine:f2");
  EXPECT_EQ(keyAt(M + "/docs/b.txt"), "n:mine:f1");
  // The lookup by path ignores case, so A.TXT finds the item placed as a.txt.
  EXPECT_EQ(e->At(M + "/docs/A.TXT"), "n:mine:f2");
  EXPECT_EQ(placedAt("n:mine:f1")->Ent.Name, "b.txt");
}

TEST_F(PassTest, ARootThatDisappearsTakesItsItemsWithIt) {
  start();
  settle();
  // The share was fed last in SetUp, so dropping the last root drops sh1 and leaves my files.
  api->roots.pop_back();
  disk->resetCalls();
  sync();
  EXPECT_FALSE(has(S + "/Team"));
  EXPECT_FALSE(has(S + "/Team/plan.txt"));
  EXPECT_TRUE(has(S)) << "section folders stay";
  EXPECT_FALSE(EngineSeam::where(*e, "n:sh1:p1"));
  EngineSeam::withState(*e, [](state& st) {
    EXPECT_FALSE(st.Feeds.count("sh1"));
    EXPECT_FALSE(st.Roots.count("sh1"));
  });
}

TEST_F(PassTest, AnOfflineRootKeepsItsItemsReadOnly) {
  start();
  settle();
  api->root("sh1").Offline = true;
  api->root("sh1").Perm = "";  // an offline root's record keeps the known permission
  // A new file in the offline feed would tempt the engine to read it; the recorded calls show that
  // only the roots were asked for.
  api->file("sh1", "p2", "", "new.txt");
  disk->resetCalls();
  api->calls.clear();
  auto r = sync();
  EXPECT_THAT(r.Offline, ElementsAre("Team"));
  EXPECT_THAT(api->calls, ElementsAre("roots")) << "an offline root is not pulled";
  EXPECT_TRUE(has(S + "/Team/plan.txt"));
  EXPECT_TRUE(disk->item(S + "/Team/plan.txt")->readOnly);
  EXPECT_THAT(disk->log(), Contains("SetWrite " + S + "/Team/plan.txt"));
  EXPECT_THAT(disk->log(), Not(Contains("SetWrite " + M + "/top.txt")));
  // The record still says write although the file is now read-only. The restriction comes from the
  // root being offline, so the known permission is still there when it returns.
  EngineSeam::withState(*e, [](state& st) { EXPECT_EQ(st.Roots["sh1"].Perm, "write"); });
}

TEST_F(PassTest, AnOfflineRootSeenForTheFirstTime) {
  Root link;
  link.Key = "l1", link.Section = "inbox", link.Name = "Link", link.Dir = true, link.Link = "x", link.Offline = true;
  link.Disk = "l1";
  // The second root is a copy, so apart from its identity it differs from the first only in having
  // no link. That field alone decides which of the two is recorded.
  Root plain = link;
  plain.Key = "l2", plain.Name = "Plain", plain.Link = "", plain.Disk = "l2";
  api->roots.push_back(link);
  api->roots.push_back(plain);
  start();
  auto r = sync();
  // Both are reported as offline, also the one that is left out of the state.
  EXPECT_THAT(r.Offline, ElementsAre("Link", "Plain"));
  EngineSeam::withState(*e, [](state& st) {
    EXPECT_FALSE(st.Roots.count("l1")) << "with a link it is left out";
    EXPECT_TRUE(st.Roots.count("l2"));
  });
  EXPECT_TRUE(has(I + "/Plain"));
}

TEST_F(PassTest, ACursorResetReadsTheFeedAgainOnce) {
  start();
  settle();
  api->file("mine", "f4", "d1", "new.txt");
  api->resets = 1;
  api->calls.clear();
  disk->resetCalls();
  auto r = sync();
  EXPECT_EQ(r.Failed, 0);
  // The first request carries the stored cursor 5 and is refused, the second has an empty cursor
  // and reads from the start. A superset is matched because the pass makes other requests as well.
  EXPECT_THAT(api->calls, IsSupersetOf({"changes mine 5", "changes mine "}));
  EXPECT_TRUE(has(M + "/docs/new.txt"));
  EXPECT_EQ(disk->calls(Op::Remove), 0) << "a full read changes nothing that stayed";

  // A second reset within one pull is a failure of that root; its tree stays.
  api->file("mine", "f5", "d1", "more.txt");
  api->resets = 2;
  r = sync();
  EXPECT_EQ(r.Failed, 1);
  EXPECT_THAT(r.Err.Message(), ::testing::StartsWith(M + ": "));
  // This file arrived in the pass before; it shows that a failed pull leaves the earlier tree
  // alone instead of applying a half-read feed.
  EXPECT_TRUE(has(M + "/docs/new.txt"));
  EXPECT_FALSE(has(M + "/docs/more.txt"));
  EXPECT_TRUE(has(S + "/Team/plan.txt"));
}

TEST_F(PassTest, AFeedWithoutEndFailsItsRootForThePass) {
  struct row {
    const char* name;
    std::function<std::string(const std::string&)> cursor;
  };
  // The third script counts up through a reference to this variable, giving c0, c1 and so on
  // across the pages. No cursor repeats there, so looking for a known cursor is not enough and
  // only the page limit ends the pull.
  int n = 0;
  const row rows[] = {
      {"the same cursor again", [](const std::string& c) { return c; }},
      {"two cursors in turn", [](const std::string& c) { return std::string(c == "a" ? "b" : "a"); }},
      {"new cursors without end", [&](const std::string&) { return "c" + std::to_string(n++); }},
  };
  start();
  settle();
  e->FeedPages = 500;  // as good as endless, and quicker to reach
  int i = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    api->endless["mine"] = row.cursor;
    api->file("mine", "f9", "", "never.txt");
    // Each row adds a share file of its own, team1.txt, team2.txt and team3.txt. The engine lives
    // on across the rows, so a file from an earlier row would not prove that the share was pulled
    // in this pass.
    const std::string team = "team" + std::to_string(++i) + ".txt";
    api->file("sh1", "t" + std::to_string(i), "", team);
    std::vector<std::string> lines;
    // The log function writes into a vector local to this row, so the previous one has to be put
    // back before the row ends.
    auto prev = base::SetLog([&](std::string_view m) { lines.emplace_back(m); });
    // The deadline bounds the test if the engine fails to stop by itself.
    auto [c, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
    auto [r, err] = e->Sync(c);
    cancel();
    base::SetLog(prev);
    // The broken feed shows up in the report and not as the error of the pass, because a failure
    // of one root must not end the work on the others.
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Failed, 1);
    EXPECT_THAT(r.Err.Message(), ::testing::StartsWith(M + ": "));
    EXPECT_THAT(lines, Contains(::testing::HasSubstr(M))) << "a line says which feed";
    EXPECT_TRUE(has(S + "/Team/" + team)) << "the other roots are pulled";
    EXPECT_FALSE(has(M + "/never.txt"));
    EXPECT_TRUE(has(M + "/docs/a.txt")) << "the root keeps its tree";
  }
}

TEST_F(PassTest, FeedPagesFollowTheirCursors) {
  api->pageSize = 2;
  start();
  sync();
  // With two nodes to a page the four nodes need more than one request, and each request repeats
  // the cursor the page before it returned: empty, then 2, then 4. The cursor of the last page, 5,
  // is what the state keeps for the next pass.
  EXPECT_THAT(api->calls, IsSupersetOf({"changes mine ", "changes mine 2", "changes mine 4"}));
  EXPECT_TRUE(has(M + "/top.txt"));
  EngineSeam::withState(*e, [](state& st) { EXPECT_EQ(st.Feeds["mine"].Cursor, "5"); });
}

TEST_F(PassTest, FailuresEndThePassOrAreCounted) {
  start();
  settle();
  // The roots request failing ends the pass before anything is applied.
  api->rootsErr = base::New("offline");
  api->file("mine", "f9", "", "x.txt");
  disk->resetCalls();
  auto [r1, err1] = e->Sync(base::Context());
  EXPECT_TRUE(base::Is(err1, api->rootsErr)) << err1.Message();
  EXPECT_EQ(disk->calls(), 0);
  // Cleared so that the next pass gets beyond the roots request and reaches the feed, where the
  // 401 waits.
  api->rootsErr = {};

  // A refused token on one root ends the pass too.
  api->changesStatus["mine"] = 401;
  auto [r2, err2] = e->Sync(base::Context());
  ASSERT_TRUE(err2);
  EXPECT_EQ(base::As<StatusError>(err2)->Code, 401);
  // The file has been on the server since the first failure, and neither aborted pass may have
  // placed it.
  EXPECT_FALSE(has(M + "/x.txt"));

  // Any other failure counts under the root's name and the other roots still arrive.
  api->changesStatus["mine"] = 500;
  api->file("sh1", "p2", "", "second.txt");
  auto r3 = sync();
  EXPECT_EQ(r3.Failed, 1);
  EXPECT_THAT(r3.Err.Message(), ::testing::HasSubstr(M + ": "));
  EXPECT_TRUE(has(S + "/Team/second.txt"));
  EXPECT_TRUE(EngineSeam::changed(*e)) << "a failed pass owes another apply";
}

TEST_F(PassTest, ItemFailuresAreRecordedAndRetried) {
  // The fault is planted before the engine starts, so the very first attempt to create this one
  // file fails while its neighbours succeed.
  disk->fail(Op::Create, base::New("disk full"), M + "/docs/a.txt");
  start();
  auto r = sync();
  EXPECT_EQ(r.Failed, 1);
  EXPECT_THAT(r.Err.Message(), ::testing::StartsWith(M + "/docs/a.txt: "));
  EXPECT_TRUE(has(M + "/docs/b.txt"));
  disk->clearFaults();
  // Nothing changed on the server in between, so the file can only arrive because the engine still
  // owed it.
  sync();
  EXPECT_TRUE(has(M + "/docs/a.txt"));
}

TEST_F(PassTest, AFailedFolderMakesItsChildrenWait) {
  disk->fail(Op::Create, base::New("denied"), M + "/docs");
  start();
  auto r = sync();
  // One failure is expected and not three: docs itself is counted, while a.txt and b.txt inside it
  // are not attempted.
  EXPECT_EQ(r.Failed, 1) << "the children are not tried without their folder";
  EXPECT_FALSE(has(M + "/docs/a.txt"));
  EXPECT_TRUE(has(M + "/top.txt"));
}

TEST_F(PassTest, LocalItemsAreNeverOverwritten) {
  // A plain local file where a new server item wants to go, and a placed file changed here
  // while the server changed it too: both are moved aside to conflict names, the server's items
  // take their places.
  start();
  settle();
  // Disk operations return an error that is true when something went wrong, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(disk->write(M + "/docs/new.txt", "mine"));
  api->file("mine", "f4", "d1", "new.txt");
  ASSERT_FALSE(disk->write(M + "/top.txt", "changed"));
  api->change("mine", "f3", [](Change& c) { c.Size = 99, c.Hash = "h9"; });
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  // The conflict mark goes between the stem and the extension, so new.txt becomes "new (этот
  // компьютер).txt" and keeps its type.
  const std::string here = " (этот компьютер)";
  EXPECT_EQ(disk->item(M + "/docs/new" + here + ".txt")->data, "mine");
  EXPECT_EQ(disk->item(M + "/top" + here + ".txt")->data, "changed");
  EXPECT_EQ(keyAt(M + "/docs/new.txt"), "n:mine:f4");
  EXPECT_EQ(keyAt(M + "/top.txt"), "n:mine:f3");
  EXPECT_THAT(disk->log(), Not(Contains("Remove " + M + "/docs/new.txt")));
}

TEST_F(PassTest, AFolderReplacedOnTheServerKeepsItsLocalFilesInView) {
  // The server's docs gives way to a new folder of the same name while the old one holds a file
  // of this computer's: the old folder is parked to free the name, and what it holds comes back
  // beside the new folder instead of staying under the temporary name, where nothing would send
  // it. A new file goes with the folder's leftovers; a file kept on this computer keeps its folder
  // at its path until the user sends it (the new folder waits for that).
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "new");
    fresh();
    start();
    settle();
    const std::string name = kept ? "a.txt" : "mine.txt";
    ASSERT_FALSE(disk->write(M + "/docs/" + name, "mine"));
    if (kept) EngineSeam::withState(*e, [&](state& st) { st.Keep[M + "/docs/" + name] = true; });
    api->gone("mine", "d1");
    api->dir("mine", "d2", "", "docs");
    auto r = sync();
    EXPECT_EQ(r.Failed, 0) << r.Err.Message();
    for (auto& p : disk->paths()) EXPECT_FALSE(p.starts_with("~klq-")) << p;
    if (kept) {
      EXPECT_EQ(keyAt(M + "/docs"), "n:mine:d1");
      EXPECT_EQ(disk->item(M + "/docs/" + name)->data, "mine");
      EngineSeam::withState(*e, [&](state& st) { EXPECT_TRUE(st.Keep.count(M + "/docs/" + name)); });
      continue;
    }
    EXPECT_EQ(keyAt(M + "/docs"), "n:mine:d2");
    const std::string copy = M + "/docs (этот компьютер)";
    ASSERT_TRUE(has(copy + "/" + name));
    EXPECT_EQ(disk->item(copy + "/" + name)->data, "mine");
    EXPECT_EQ(keyAt(copy), "") << "a plain folder, sent as a new one";
    EXPECT_TRUE(EngineSeam::withLoc(*e, [&](tracker& t) { return t.dirty.count(copy) > 0; }));
  }
}

TEST_F(PassTest, AnUnknownPlaceholderInTheWayIsRemoved) {
  // The top folder of my files is ours already; a placeholder of an item nobody knows sits where
  // the docs folder goes.
  ASSERT_FALSE(disk->mkdir(M));
  disk->edit(M, [](MemDisk::Item& i) { i.key = "r:mine", i.ours = i.inSync = true; });
  ASSERT_FALSE(disk->write(M + "/docs", ""));
  // What sets this apart from a local file is that it is marked as ours, in sync and not modified.
  // It holds nothing written here, so it may be removed where a user's file would be moved aside.
  // It is also a file where a folder has to go, so it cannot simply be taken over.
  disk->edit(M + "/docs", [](MemDisk::Item& i) { i.key = "n:old:1", i.ours = i.inSync = true, i.modified = false; });
  start();
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  EXPECT_EQ(keyAt(M + "/docs"), "n:mine:d1");
  EXPECT_TRUE(disk->item(M + "/docs")->dir);
  EXPECT_THAT(disk->log(), Contains("Remove " + M + "/docs"));
}

TEST(Prune, KeepsExactlyTheNodesThatReachTheTop) {
  // Builds the map keyed by node id from pairs of id and parent; an empty parent marks a node at
  // the top.
  auto mk = [](std::vector<std::pair<std::string, std::string>> nodes) {
    nodeMap m;
    for (auto& [id, parent] : nodes) {
      Change c;
      c.Node = id;
      c.Parent = parent;
      m[id] = c;
    }
    return m;
  };
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> nodes;
    std::set<std::string> kept;
  };
  // A node stays only if following its parents ends at a top node. In the cycle row c goes as
  // well, although it is not part of the loop, because its chain runs into a and b and never
  // leaves them.
  std::vector<row> rows = {
      {"tree", {{"t", ""}, {"a", "t"}, {"b", "a"}, {"c", "b"}}, {"t", "a", "b", "c"}},
      {"missing parent and below", {{"t", ""}, {"a", "t"}, {"x", "gone"}, {"y", "x"}, {"z", "y"}}, {"t", "a"}},
      {"cycle", {{"t", ""}, {"a", "b"}, {"b", "a"}, {"c", "a"}}, {"t"}},
      {"self parent", {{"t", ""}, {"a", "a"}}, {"t"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = mk(r.nodes);
    EngineSeam::prune(m);
    std::set<std::string> got;
    for (auto& [id, _] : m) got.insert(id);
    EXPECT_EQ(got, r.kept);
  }
  // A chain deeper than 10000 steps is cut off below that depth.
  nodeMap deep;
  Change top;
  top.Node = "0";
  deep["0"] = top;
  // The chain has 10006 nodes, 0 to 10005. Node 10000 is exactly 10000 steps from the top and
  // stays, so 10001 remain and the last five are dropped.
  for (int i = 1; i <= 10005; i++) {
    Change c;
    c.Node = std::to_string(i);
    c.Parent = std::to_string(i - 1);
    deep[c.Node] = c;
  }
  EngineSeam::prune(deep);
  EXPECT_EQ(deep.size(), 10001u);
  EXPECT_TRUE(deep.count("10000"));
}

TEST_F(PassTest, CollidingNamesGetDistinctLocalNames) {
  api->file("mine", "f5", "d1", "A.TXT");
  start();
  sync();
  EXPECT_TRUE(has(M + "/docs/a.txt"));
  // Only the number is checked, since the test does not fix which name the second file gets. Three
  // means a.txt, b.txt and A.TXT under some other local name.
  int n = 0;
  for (auto& p : disk->paths())
    if (p.starts_with(M + "/docs/")) n++;
  EXPECT_EQ(n, 3) << "the two names that collide are both placed";
}

TEST_F(PassTest, WipeRemovesEverythingButWhatIsInUse) {
  start();
  settle();
  disk->fail(Op::Remove, ErrInUse, M + "/top.txt");
  ASSERT_FALSE(disk->write(M + "/docs/mine.txt", "mine"));
  // A program saved over a placed file, which is now a plain local file of the same name.
  ASSERT_FALSE(disk->del(M + "/docs/b.txt"));
  ASSERT_FALSE(disk->write(M + "/docs/b.txt", "saved"));
  // The file saved over keeps its content under a conflict name.
  EXPECT_EQ(e->Wipe(), 1);
  EXPECT_THAT(disk->paths(), ElementsAre(M, M + "/docs", M + "/docs/b (этот компьютер).txt", M + "/docs/mine.txt",
                                         M + "/top.txt"));
  EXPECT_EQ(disk->item(M + "/docs/b (этот компьютер).txt")->data, "saved");
  EXPECT_EQ(e->Paths(), (std::vector<std::string>{M + "/top.txt"})) << "folders with local files are forgotten";
}

}  // namespace
}  // namespace klq::dc::testing
