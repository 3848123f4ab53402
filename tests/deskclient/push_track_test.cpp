// Local change tracking over a scripted server and an in-memory folder: when a path is due, the
// cheap check for work, the permissions behind the provider's approvals, the apply's busy test,
// conflict names, and the switch of on-demand items to node keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "engine_fakes.h"
#include "engine_seam.h"

namespace klq::dc::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Paths in these tests are relative to the sync folder and begin with one of these two names: M
// holds the user's own files, and S holds one folder for each share, so the feed "Team" is reached
// as S + "/Team".
const std::string M = "Мои файлы";
const std::string S = "Общие папки";

// Each test begins after start() and settle(), so the engine already has a record of the items
// below. Tests for clean, Allow and Due depend on that: an item without a record gets a different
// answer.
class TrackTest : public EngineRig {
 protected:
  // My files: docs/a.txt, docs/b.txt; a writable share "Team" with plan.txt; a read-only share
  // "Read" with r.txt.
  void SetUp() override {
    EngineRig::SetUp();
    api->feed("mine", "mine", M);
    api->dir("mine", "d1", "", "docs");
    api->file("mine", "f1", "d1", "a.txt", 10);
    api->file("mine", "f2", "d1", "b.txt", 20);
    api->feed("sh1", "shares", "Team");
    api->file("sh1", "p1", "", "plan.txt", 40);
    api->feed("ro", "shares", "Read").Perm = "read";
    api->file("ro", "r1", "", "r.txt", 5);
    start();
    settle();
  }
  // Reads the tracker through the seam and returns the keys of dirty whether or not they are due
  // yet, so a test can tell "not recorded" from "recorded but waiting".
  std::vector<std::string> dirtyPaths() {
    return EngineSeam::withLoc(*e, [](tracker& t) {
      std::vector<std::string> out;
      for (auto& [p, _] : t.dirty) out.push_back(p);
      return out;
    });
  }
  std::vector<std::string> due() { return EngineSeam::due(*e, false); }
};

TEST_F(TrackTest, APathIsDueOnceItRestedAndItsRetryTimeHasCome) {
  e->Quiet = 4s;
  const std::string p = M + "/docs/new.txt";
  // Three of the four paths are dropped: one for its "~$" prefix, one for its ".tmp" ending, and
  // y.txt, an ordinary name, for the "~klq-1" folder it lies in.
  e->Touch({M + "/docs/~$new.docx", M + "/docs/x.tmp", M + "/~klq-1/y.txt", p});
  EXPECT_THAT(dirtyPaths(), ElementsAre(p)) << "temporary names are never recorded";
  // Three seconds of rest fall short of the four in Quiet. One more second makes exactly four, and
  // that is already enough.
  clock += 3;
  EXPECT_THAT(due(), IsEmpty());
  EXPECT_THAT(EngineSeam::due(*e, true), ElementsAre(p)) << "before the first-run question every path is due";
  clock += 1;
  EXPECT_THAT(due(), ElementsAre(p));

  EngineSeam::withLoc(*e, [&](tracker& t) { t.later[p] = retry{2, e->Now() + 10s, false}; });
  // The path has now rested nine seconds, well past Quiet, so only the retry time, still five
  // seconds ahead, can hold it back.
  clock += 5;
  EXPECT_THAT(due(), IsEmpty()) << "a failed path waits for its retry time";
  e->Touch({p});
  EXPECT_EQ(EngineSeam::withLoc(*e, [&](tracker& t) { return t.later.count(p); }), 0u) << "a new change clears it";
  // The Touch above restarted the rest. With no quiet time to wait for, the path being due shows
  // that nothing remains of the old retry.
  e->Quiet = 0s;
  EXPECT_THAT(due(), ElementsAre(p));

  // A folder whose placeholders are still being handed out holds back what is directly in it.
  EngineSeam::withState(*e, [](state& st) { st.Giving["n:mine:d1"] = true; });
  // new.txt is still dirty from above, but its parent docs is node d1, so it is held back.
  // deep.txt lies one level further down and is not.
  e->Touch({M + "/docs/sub/deep.txt"});
  EXPECT_THAT(due(), ElementsAre(M + "/docs/sub/deep.txt"));
}

TEST_F(TrackTest, DueLooksOnlyAtDuePathsAndAnswersAtOnce) {
  struct row {
    const char* name;
    std::function<void()> setup;
    bool want;
    int stats;  // Stat calls
  };
  // Due asks the disk once for a path it has to judge, and not at all when the answer is plain:
  // nothing is due, a full look was asked for, or the batch is large, as with 1001 paths. A path
  // that cannot be read counts as work, since nothing shows it to be clean.
  std::vector<row> rows = {
      {"nothing due", [] {}, false, 0},
      {"a full look asked for", [&] { e->TouchAll(); }, true, 0},
      {"a clean file", [&] { e->Touch({M + "/docs/a.txt"}); }, false, 1},
      {"a clean file, and the apply skipped a path",
       [&] {
         e->Touch({M + "/docs/a.txt"});
         // The file itself needs no sending and would give false, as in the row before. The
         // skipped flag alone turns the answer to true.
         EngineSeam::withLoc(*e, [](tracker& t) { t.skipped = true; });
       },
       true, 1},
      {"a missing path the engine does not know", [&] { e->Touch({M + "/nothing.txt"}); }, false, 1},
      {"a changed file",
       [&] {
         // The folder's calls return an error that tests true on failure, so ASSERT_FALSE means
         // success. Inside these lambdas a failed ASSERT leaves only the lambda, and the row still
         // runs on.
         ASSERT_FALSE(disk->write(M + "/docs/a.txt", "changed"));
         e->Touch({M + "/docs/a.txt"});
       },
       true, 1},
      {"a known file gone",
       [&] {
         ASSERT_FALSE(disk->del(M + "/docs/b.txt"));
         e->Touch({M + "/docs/b.txt"});
       },
       true, 1},
      {"a known folder that came", [&] { e->Came({M + "/docs"}); }, true, 1},
      {"a folder that cannot be read",
       [&] {
         disk->fail(Op::Stat, base::New("no"), M + "/docs");
         e->Touch({M + "/docs"});
       },
       true, 1},
      {"1001 due paths",
       [&] {
         std::vector<std::string> many;
         for (int i = 0; i < 1001; i++) many.push_back(base::Sprintf("%s/docs/n%d.txt", M, i));
         e->Touch(many);
       },
       true, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    r.setup();
    // The setup may itself write, delete or rename, so the counters start again here and hold only
    // what Due does.
    disk->resetCalls();
    EXPECT_EQ(e->Due(), r.want);
    EXPECT_EQ(disk->calls(Op::Stat), r.stats);
    // The total equals the Stat count, so Due made no other kind of disk call: it neither lists,
    // reads nor changes anything.
    EXPECT_EQ(disk->calls(), disk->calls(Op::Stat));
    if (!r.want) {
      EXPECT_THAT(dirtyPaths(), IsEmpty()) << "what needs no sending is cleared";
    }
  }

  // While a pass runs the answer is false at once.
  e->TouchAll();
  std::promise<void> taken, release;
  std::thread pass([&] {
    std::lock_guard l(EngineSeam::passLock(*e));
    taken.set_value();
    release.get_future().wait();
  });
  // Waits until the other thread really holds the pass lock. Without this, Due could run first and
  // find the work that TouchAll asked for.
  taken.get_future().wait();
  // This must stay an EXPECT. An ASSERT would return from the test while the thread is still
  // joinable, and destroying such a std::thread ends the whole program.
  EXPECT_FALSE(e->Due());
  release.set_value();
  pass.join();
  // The request outlived the refused call: the earlier false meant "a pass is running", not "no
  // work".
  EXPECT_TRUE(e->Due());
}

// The content is the same before and after, so clean has to compare the exact spelling of the
// name. If it ignored case, the rename would never be sent.
TEST_F(TrackTest, ANameChangedOnlyInLetterCaseIsNotClean) {
  auto l = disk->Stat(M + "/docs/a.txt");
  ASSERT_TRUE(l);
  EXPECT_TRUE(EngineSeam::clean(*e, M + "/docs/a.txt", *l));
  ASSERT_FALSE(disk->rename(M + "/docs/a.txt", M + "/docs/A.txt"));
  l = disk->Stat(M + "/docs/A.txt");
  EXPECT_FALSE(EngineSeam::clean(*e, M + "/docs/A.txt", *l));
}

TEST_F(TrackTest, DoneKeepsANoticeThatCameAfterThePassBegan) {
  const std::string p = M + "/docs/a.txt";
  EngineSeam::withLoc(*e, [&](tracker& t) {
    // The pass begins one second before the Touch. done may clear only notices older than that
    // moment, because the pass may have read the file before the later change. The unsent reason
    // is dropped all the same.
    t.began = e->Now();
    t.unsent[p] = "text";
  });
  clock += 1;
  e->Touch({p});
  EngineSeam::done(*e, p);
  EXPECT_THAT(dirtyPaths(), ElementsAre(p));
  EXPECT_THAT(e->Unsent(), IsEmpty());
}

TEST_F(TrackTest, AllowGuardsWhatTheEngineHasAStakeIn) {
  const std::string a = M + "/docs/a.txt", docs = M + "/docs", plan = S + "/Team/plan.txt";
  const std::string ka = "n:mine:f1", kdocs = "n:mine:d1", kr = "n:ro:r1";
  struct row {
    const char* name;
    std::string key, path, target;
    bool inside, local, recycle, want;
  };
  // An empty target with inside set is a delete; with inside unset the item leaves the sync
  // folder. Moves within one section are allowed even into folders that do not exist yet. Across
  // sections or out of the folder, a file needs its content here (local), and a folder is refused
  // even with local set, except to the recycle bin. S + "/c.txt" lies in no section, so it is
  // refused like the top of the sync folder.
  std::vector<row> rows = {
      {"an unknown item", "n:mine:zz", M + "/zz", "", true, false, false, true},
      {"recorded elsewhere", ka, M + "/other.txt", "", true, false, false, true},
      {"a read-only section: delete", kr, S + "/Read/r.txt", "", true, true, false, false},
      {"a read-only section: rename", kr, S + "/Read/r.txt", S + "/Read/q.txt", true, true, false, false},
      {"a section's top", "r:mine", M, "", true, false, false, false},
      {"a delete", ka, base::ToUpper(a), "", true, false, false, true},
      {"a rename in its folder", ka, a, docs + "/c.txt", true, false, false, true},
      {"a move to a new folder below", ka, a, docs + "/new/deeper/c.txt", true, false, false, true},
      {"a rename to the top of the sync folder", ka, a, "c.txt", true, true, false, false},
      {"a rename into a section folder", ka, a, S + "/c.txt", true, true, false, false},
      {"a rename into a read-only section", ka, a, S + "/Read/c.txt", true, true, false, false},
      {"a local file into another section", ka, a, S + "/Team/c.txt", true, true, false, true},
      {"a placeholder into another section", ka, a, S + "/Team/c.txt", true, false, false, false},
      {"a folder into another section", kdocs, docs, S + "/Team/docs", true, true, false, false},
      {"a folder to the recycle bin", kdocs, docs, "", false, true, true, true},
      {"a local file out of the folder", ka, a, "", false, true, false, true},
      {"a placeholder out of the folder", ka, a, "", false, false, false, false},
      {"a folder out of the folder", kdocs, docs, "", false, true, false, false},
  };
  for (auto& r : rows) EXPECT_EQ(e->Allow(Departure{r.key, r.path, r.target, r.inside, r.local, r.recycle}), r.want) << r.name;
  (void)plan;
}

TEST_F(TrackTest, BusyPathsHoldBackTheApply) {
  const std::string c = M + "/a/b/c";
  // In order: two folders above c, one more spelled in another letter case, c itself, something
  // below it, a sibling branch and an unrelated path. The last two must not be busy in any of the
  // checks.
  std::vector<std::string> paths = {M, M + "/a", M + "/A/B", c, c + "/d", M + "/a/x", "Other"};
  auto busy = [&] {
    // The test function is fetched anew for each check, so that it reflects the tracker and state
    // as just edited.
    auto f = EngineSeam::busy(*e);
    std::vector<std::string> out;
    for (auto& p : paths)
      if (f(p)) out.push_back(p);
    return out;
  };
  e->Touch({c});
  EXPECT_THAT(busy(), ElementsAre(M, M + "/a", M + "/A/B", c, c + "/d"));
  EngineSeam::withLoc(*e, [&](tracker& t) { t.later[c].tries = 1; });
  EXPECT_THAT(busy(), ElementsAre(c, c + "/d")) << "a failed path no longer holds its folders";
  EngineSeam::withLoc(*e, [](tracker& t) { t.dirty.clear(), t.later.clear(); });
  EngineSeam::withState(*e, [&](state& st) { st.Keep[c] = true; });
  EXPECT_THAT(busy(), ElementsAre(c, c + "/d")) << "a file kept here waits for the user's word; its folders may move";
  // The Keep mark from the step before is still set, so Primed alone silences it.
  EngineSeam::withState(*e, [](state& st) { st.Primed = false; });
  EXPECT_THAT(busy(), IsEmpty()) << "nothing is busy before the first complete pass";
}

TEST_F(TrackTest, ConflictNamesKeepTheExtensionAndNameTheComputer) {
  e->Host = "DESKTOP-7";
  ASSERT_FALSE(disk->write(M + "/docs/Отчёт (DESKTOP-7).docx", "taken"));
  ASSERT_FALSE(disk->mkdir(M + "/docs/v1.2"));
  const std::string d = M + "/docs/";
  // A dot and 25 letters is too long to count as an extension, so the computer's name goes after
  // it rather than before the dot.
  const std::string ext25 = ".abcdefghijklmnopqrstuvwxy";
  const std::string longStem(300, 'x');
  struct row {
    std::string path, want;
  };
  // The first row gets " 2" because the plain conflict name was written above. Only the last dot
  // starts an extension, a leading dot does not, and a folder such as v1.2 takes the suffix at its
  // very end.
  std::vector<row> rows = {
      {d + "Отчёт.docx", d + "Отчёт (DESKTOP-7 2).docx"},
      {d + "b.txt", d + "b (DESKTOP-7).txt"},
      {M + "/docs", M + "/docs (DESKTOP-7)"},
      {d + "v1.2", d + "v1.2 (DESKTOP-7)"},
      {d + "archive.tar.gz", d + "archive.tar (DESKTOP-7).gz"},
      {d + ".profile", d + ".profile (DESKTOP-7)"},
      {d + "a" + ext25, d + "a" + ext25 + " (DESKTOP-7)"},
  };
  for (auto& r : rows) EXPECT_EQ(EngineSeam::freeName(*e, r.path), r.want) << r.path;

  std::string clipped = EngineSeam::freeName(*e, d + longStem + ".txt");
  // The limit is 240 UTF-16 units for the name alone. " (DESKTOP-7)" takes 12 and ".txt" takes 4,
  // so the stem is cut from 300 letters to 224, while suffix and extension stay whole.
  EXPECT_EQ(base::Utf16Len(clipped.substr(d.size())), 240u);
  EXPECT_TRUE(clipped.ends_with("x (DESKTOP-7).txt"));

  e->Host = "";
  EXPECT_EQ(EngineSeam::freeName(*e, d + "b.txt"), d + "b (этот компьютер).txt");

  // Where names count UTF-8 bytes (Linux), a conflict name fits in them too.
  e->Host = "DESKTOP-7";
  e->NameBytes = 255;
  std::string ya;
  for (int i = 0; i < 125; i++) ya += "я";
  clipped = EngineSeam::freeName(*e, d + ya + ".txt");
  EXPECT_LE(clipped.size() - d.size(), 255u);
  // Each letter is two bytes, and 255 less 16 for suffix and extension leaves 239. That holds 119
  // whole letters, 238 bytes; cutting at 239 would split a character and leave invalid UTF-8. In
  // UTF-16 units the name is far below 240, so only the byte limit acts here.
  EXPECT_EQ(clipped.substr(d.size()), ya.substr(0, 2 * 119) + " (DESKTOP-7).txt");
}

TEST_F(TrackTest, TheApplyCarriesMarksWithTheItemsItMoves) {
  EngineSeam::withLoc(*e, [&](tracker& t) { t.unsent[M + "/docs/b.txt"] = "text"; });
  EngineSeam::withState(*e, [](state& st) { st.Keep[M + "/docs/kept.txt"] = true; });
  api->change("mine", "d1", [](Change& c) { c.Name = "papers"; });
  settle();
  ASSERT_TRUE(has(M + "/papers/b.txt"));
  EXPECT_THAT(e->Unsent(), ElementsAre(std::pair<const std::string, std::string>(M + "/papers/b.txt", "text")));
  EngineSeam::withState(*e, [](state& st) { EXPECT_THAT(st.Keep, ElementsAre(std::pair(M + "/papers/kept.txt", true))); });
}

class RekeyTest : public EngineRig {};

// An item first listed without a node id is recorded under a key made from its feed and name. Once
// a listing brings the id, rekey moves both the engine's record and the placeholder to the node
// key, unless the placeholder carries a key that is not the one recorded.
TEST_F(RekeyTest, OnDemandItemsMoveToTheirNodeKeys) {
  struct row {
    const char* name;
    bool otherKey;  // the placeholder carries a key of its own
    bool left;
  };
  for (auto r : {row{"switched", false, false}, row{"left alone", true, true}}) {
    SCOPED_TRACE(r.name);
    fresh();
    api->lazy("lz", "shares", "Lazy");
    Change kid;
    kid.Name = "plain.txt", kid.Size = 5, kid.MTime = 7, kid.Hash = "hh";
    api->folders[{"lz", ""}] = {kid};
    start();
    settle();
    // Stands in for a user opening the folder: Load returns the items to show, Create makes their
    // placeholders, and Gave then tells the engine they were handed out.
    auto [l, err] = e->Load(base::Context(), "r:lz");
    ASSERT_FALSE(err) << err.Message();
    for (auto& x : disk->Create(S + "/Lazy", l.New)) EXPECT_FALSE(x);
    e->Gave("r:lz");
    const std::string p = S + "/Lazy/plain.txt";
    const std::string old = lazyKey("lz", "plain.txt");
    ASSERT_EQ(e->At(p), old);
    if (r.otherKey) disk->edit(p, [](MemDisk::Item& i) { i.key = "n:elsewhere:1"; });

    kid.Node = "x9";
    api->folders[{"lz", ""}] = {kid};
    // A full day passes before the pull, which has to bring in the new listing before rekey can
    // know the node id.
    clock += 86400;
    Report rep;
    ASSERT_FALSE(EngineSeam::pull(*e, base::Context(), rep));
    disk->resetCalls();
    // The result says whether something was left under its old key, which is also what At must
    // then still return.
    EXPECT_EQ(EngineSeam::rekey(*e), r.left);
    EXPECT_EQ(e->At(p), r.left ? old : "n:lz:x9");
    if (!r.left) {
      EXPECT_EQ(disk->item(p)->key, "n:lz:x9");
      // One Stat to look at the placeholder, then Adopt to give it the new key in place. The item
      // is not deleted and created again.
      EXPECT_THAT(disk->log(), ElementsAre("Stat " + p, "Adopt " + p));
    }
  }
}

}  // namespace
}  // namespace klq::dc::testing
