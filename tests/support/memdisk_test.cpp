// The in-memory Disk's own contract, where a fault of it would mislead the engine's tests.
#include "support/memdisk.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace klq::testing {
namespace {

using base::Is;
using dc::Entry;

Entry file(std::string key, std::string name, int64_t size = 3, bool write = true) {
  Entry e;
  e.Key = std::move(key), e.Name = std::move(name), e.Size = size, e.MTime = 100, e.Write = write;
  return e;
}

Entry folder(std::string key, std::string name, bool lazy = false) {
  Entry e;
  e.Key = std::move(key), e.Name = std::move(name), e.Dir = true, e.Lazy = lazy;
  return e;
}

// A placed tree: Docs (folder) with a.txt and b.txt, and top.txt at the top.
class MemDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Error& e : disk.Create("", {folder("n:d", "Docs"), file("n:t", "top.txt")})) ASSERT_FALSE(e);
    for (const Error& e : disk.Create("Docs", {file("n:a", "a.txt"), file("n:b", "b.txt", 3, false)})) ASSERT_FALSE(e);
    disk.resetCalls();
  }
  MemDisk disk;
};

TEST_F(MemDiskTest, CreateGivesOneErrorPerEntryAndMakesPlaceholders) {
  const auto errs = disk.Create("Docs", {file("n:1", "new.txt"), file("n:2", "A.TXT"), file("n:3", "NEW.txt"),
                                         folder("n:4", "Lazy", true), file("n:5", "bad?name")});
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_FALSE(errs[0]);
  EXPECT_TRUE(Is(errs[1], dc::ErrNameTaken)) << "names compare without regard to case";
  EXPECT_TRUE(Is(errs[2], dc::ErrNameTaken)) << "a name taken earlier in the same batch";
  EXPECT_FALSE(errs[3]);
  EXPECT_TRUE(errs[4]) << "Windows refuses illegal names";

  const auto made = disk.item("docs/NEW.TXT");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "new.txt");
  EXPECT_EQ(made->key, "n:1");
  EXPECT_TRUE(made->ours && made->inSync);
  EXPECT_FALSE(made->here) << "content comes when the file is opened";
  EXPECT_EQ(made->size, 3);
  EXPECT_EQ(made->mtime, 100'000'000'000);
  EXPECT_TRUE(disk.item("Docs/Lazy")->lazy);
  EXPECT_TRUE(disk.item("Docs/b.txt")->readOnly);
  EXPECT_FALSE(disk.item("Docs/a.txt")->readOnly);

  const auto missing = disk.Create("Nowhere", {file("n:x", "x"), file("n:y", "y")});
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_TRUE(Is(missing[0], dc::ErrNotFound) && Is(missing[1], dc::ErrNotFound));
  EXPECT_EQ(disk.calls(Op::Create), 2);
}

TEST_F(MemDiskTest, MoveNeverReplaces) {
  Error err = disk.Move("Docs/a.txt", "Docs/B.TXT");
  EXPECT_TRUE(Is(err, dc::ErrNameTaken));
  EXPECT_EQ(disk.item("Docs/a.txt")->key, "n:a");
  EXPECT_EQ(disk.item("Docs/b.txt")->key, "n:b");

  EXPECT_TRUE(Is(disk.Move("Docs/gone.txt", "Docs/c.txt"), dc::ErrNotFound));
  EXPECT_TRUE(Is(disk.Move("Docs/a.txt", "Nowhere/a.txt"), dc::ErrNotFound));
  EXPECT_TRUE(disk.Move("Docs", "Docs/Inner"));

  // Only the letter case: the same item, so it is no clash.
  ASSERT_FALSE(disk.Move("Docs/a.txt", "Docs/A.txt"));
  EXPECT_EQ(disk.item("docs/a.txt")->name, "A.txt");

  // A folder takes what it holds; placeholders stay in sync.
  ASSERT_FALSE(disk.Move("Docs", "Papers"));
  EXPECT_EQ(disk.paths(), (std::vector<std::string>{"Papers", "Papers/A.txt", "Papers/b.txt", "top.txt"}));
  EXPECT_TRUE(disk.item("Papers/A.txt")->inSync);
}

TEST_F(MemDiskTest, RemoveDeletesOnlyUnchangedPlaceholdersAndEmptyFolders) {
  ASSERT_FALSE(disk.write("Docs/a.txt", "mine"));
  ASSERT_FALSE(disk.write("plain.txt", "local"));
  ASSERT_FALSE(disk.mkdir("Empty"));

  EXPECT_TRUE(Is(disk.Remove("Docs/a.txt"), dc::ErrChangedHere));
  EXPECT_TRUE(Is(disk.Remove("plain.txt"), dc::ErrChangedHere));
  EXPECT_TRUE(Is(disk.Remove("Docs"), dc::ErrOwnFiles));
  EXPECT_TRUE(Is(disk.Remove("missing"), dc::ErrNotFound));
  EXPECT_EQ(disk.item("Docs/a.txt")->data, "mine");

  EXPECT_FALSE(disk.Remove("Docs/B.txt")) << "read-only does not stop the engine";
  EXPECT_FALSE(disk.Remove("Empty"));
  EXPECT_FALSE(disk.item("Docs/b.txt"));
  EXPECT_FALSE(disk.item("Empty"));
}

TEST_F(MemDiskTest, UpdateReplacesAnInSyncPlaceholderAndRefusesAChangedOne) {
  ASSERT_TRUE(disk.read("top.txt"));
  ASSERT_TRUE(disk.item("top.txt")->here);
  ASSERT_FALSE(disk.Update("top.txt", file("n:t2", "top.txt", 9, false)));
  auto it = disk.item("top.txt");
  EXPECT_EQ(it->key, "n:t2");
  EXPECT_EQ(it->size, 9);
  EXPECT_TRUE(it->readOnly);
  EXPECT_FALSE(it->here) << "the old content is dropped";
  EXPECT_TRUE(it->inSync);

  ASSERT_FALSE(disk.write("Docs/a.txt", "changed"));
  EXPECT_TRUE(Is(disk.Update("Docs/a.txt", file("n:a", "a.txt", 5)), dc::ErrChangedHere));
  EXPECT_EQ(disk.item("Docs/a.txt")->data, "changed");
  EXPECT_TRUE(Is(disk.Update("Docs/none", file("n:z", "none")), dc::ErrNotFound));

  // An entry of the other kind changes only what the item's kind has.
  ASSERT_FALSE(disk.Update("Docs", file("n:d2", "Docs", 7)));
  EXPECT_TRUE(disk.item("Docs")->dir);
  EXPECT_EQ(disk.item("Docs")->key, "n:d2");
  EXPECT_EQ(disk.item("Docs")->size, 0);
  ASSERT_FALSE(disk.Update("Docs/b.txt", folder("n:b2", "b.txt")));
  EXPECT_FALSE(disk.item("Docs/b.txt")->dir);
  EXPECT_EQ(disk.item("Docs/b.txt")->key, "n:b2");
}

TEST_F(MemDiskTest, StatReportsWhatTheFolderHolds) {
  ASSERT_FALSE(disk.write("Local.txt", "abc", 7));
  ASSERT_FALSE(disk.write("Docs/a.txt", "mine", 8));
  ASSERT_TRUE(disk.edit("top.txt", [](MemDisk::Item& it) { it.inSync = false; }));

  struct Case {
    std::string path;
    std::string name, key;
    bool dir, ours, inSync, here, untouched;
    int64_t size, mtime;
  };
  const Case cases[] = {
      {"", "", "", true, true, true, true, false, 0, 0},
      {"DOCS", "Docs", "n:d", true, true, true, true, false, 0, 0},
      {"docs/b.txt", "b.txt", "n:b", false, true, true, false, false, 3, 100'000'000'000},
      {"local.TXT", "Local.txt", "", false, false, false, true, false, 3, 7},
      {"Docs/a.txt", "a.txt", "n:a", false, true, false, true, false, 4, 8},
      {"top.txt", "top.txt", "n:t", false, true, false, false, true, 3, 100'000'000'000},
  };
  for (const Case& c : cases) {
    auto l = disk.Stat(c.path);
    ASSERT_TRUE(l) << c.path;
    EXPECT_EQ(l->Name, c.name) << c.path;
    EXPECT_EQ(l->Key, c.key) << c.path;
    EXPECT_EQ(std::tuple(l->Dir, l->Ours, l->InSync, l->Here, l->Untouched),
              std::tuple(c.dir, c.ours, c.inSync, c.here, c.untouched))
        << c.path;
    EXPECT_EQ(std::pair(l->Size, l->MTime), std::pair(c.size, c.mtime)) << c.path;
  }
  EXPECT_TRUE(Is(disk.Stat("Docs/none").error(), dc::ErrNotFound));
  EXPECT_EQ(*disk.Key("Local.txt"), "");
  EXPECT_TRUE(Is(disk.Key("none").error(), dc::ErrNotFound));
}

TEST_F(MemDiskTest, AdoptAndAside) {
  ASSERT_FALSE(disk.write("new.txt", "abc", 5));
  dc::Local seen = *disk.Stat("new.txt");
  ASSERT_FALSE(disk.write("new.txt", "abcd", 6));
  EXPECT_TRUE(Is(disk.Adopt("new.txt", file("n:new", "new.txt"), seen), dc::ErrInUse)) << "changed since seen";
  EXPECT_EQ(disk.item("new.txt")->key, "");
  seen = *disk.Stat("new.txt");
  ASSERT_FALSE(disk.Adopt("new.txt", file("n:new", "new.txt"), seen));
  EXPECT_EQ(disk.Stat("new.txt")->Key, "n:new");
  EXPECT_TRUE(disk.Stat("new.txt")->InSync);
  EXPECT_FALSE(disk.Remove("new.txt")) << "adopted: an unchanged placeholder now";

  EXPECT_TRUE(Is(disk.Aside("Docs/a.txt", "Docs/b.txt"), dc::ErrNameTaken));
  ASSERT_FALSE(disk.Aside("Docs/b.txt", "Docs/b (copy).txt"));
  const auto kept = disk.item("Docs/b (copy).txt");
  EXPECT_FALSE(kept->ours || kept->inSync || kept->readOnly);
  EXPECT_EQ(kept->key, "");
  EXPECT_FALSE(disk.item("Docs/b.txt"));
}

TEST_F(MemDiskTest, SetWriteSleepAndList) {
  ASSERT_FALSE(disk.SetWrite("Docs/b.txt", true));
  EXPECT_FALSE(disk.item("Docs/b.txt")->readOnly);
  EXPECT_FALSE(disk.write("Docs/b.txt", "ok"));
  ASSERT_FALSE(disk.SetWrite("Docs/a.txt", false));
  EXPECT_TRUE(disk.write("Docs/a.txt", "no")) << "the user cannot write a read-only file";
  EXPECT_TRUE(Is(disk.SetWrite("none", true), dc::ErrNotFound));

  ASSERT_FALSE(disk.Sleep("Docs"));
  EXPECT_TRUE(disk.item("Docs")->lazy);
  EXPECT_TRUE(disk.Sleep("top.txt"));

  auto names = disk.List("docs");
  ASSERT_TRUE(names);
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(Is(disk.List("none").error(), dc::ErrNotFound));
}

TEST_F(MemDiskTest, OpenFetchesAndReadsLive) {
  std::vector<std::string> fetched;
  disk.onFetch([&](const std::string& key, const std::string& path) -> Result<std::string> {
    fetched.push_back(key);
    // The hook runs without the disk's lock: calling back in must not deadlock.
    EXPECT_TRUE(disk.Stat(path));
    return std::string("xyz");
  });
  auto f = disk.Open("Docs/a.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(fetched, std::vector<std::string>{"n:a"});
  EXPECT_TRUE(disk.item("Docs/a.txt")->here);
  EXPECT_TRUE(disk.item("Docs/a.txt")->inSync);
  EXPECT_EQ(disk.openFiles(), 1);

  char buf[8];
  auto n = (*f)->ReadAt(buf, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "yz");
  EXPECT_EQ(*(*f)->ReadAt(buf, 3), 0u);

  // Another program writes meanwhile: Now shows it.
  ASSERT_FALSE(disk.write("Docs/a.txt", "longer", 42));
  EXPECT_EQ((*f)->Now()->size, 6);
  EXPECT_EQ((*f)->Now()->mtime, 42);
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(disk.openFiles(), 0);

  ASSERT_TRUE(disk.Open("Docs/a.txt"));
  EXPECT_EQ(fetched.size(), 1u) << "content already here";
  EXPECT_FALSE(disk.Open("Docs")) << "a folder is no file";
  EXPECT_TRUE(Is(disk.Open("none").error(), dc::ErrNotFound));
}

TEST_F(MemDiskTest, FaultsFireAsAskedAndChangeNothing) {
  disk.fail(Op::Remove, dc::ErrInUse, "DOCS/A.TXT", true);
  disk.fail(Op::Stat, base::New("broken"));
  EXPECT_TRUE(Is(disk.Remove("Docs/a.txt"), dc::ErrInUse));
  EXPECT_TRUE(disk.item("Docs/a.txt"));
  EXPECT_FALSE(disk.Remove("Docs/a.txt")) << "a fault for once fires once";
  EXPECT_TRUE(disk.Stat("top.txt").error());
  EXPECT_TRUE(disk.Stat("Docs").error());
  EXPECT_EQ(disk.calls(Op::Remove), 2);
  EXPECT_EQ(disk.calls(Op::Stat), 2);

  disk.clearFaults();
  const Error full = base::New("disk full");
  disk.fail(Op::Create, full, "Docs/c.txt");
  auto errs = disk.Create("Docs", {file("n:c", "c.txt"), file("n:e", "e.txt")});
  EXPECT_EQ(errs[0], full);
  EXPECT_FALSE(errs[1]);
  EXPECT_FALSE(disk.item("Docs/c.txt"));
  disk.fail(Op::Create, full, "Docs");
  errs = disk.Create("Docs", {file("n:f", "f.txt"), file("n:g", "g.txt")});
  EXPECT_EQ(errs, (std::vector<Error>{full, full}));

  EXPECT_EQ(disk.calls(), 6);
  EXPECT_EQ(disk.log().front(), "Remove Docs/a.txt");
  EXPECT_TRUE(disk.Key("Docs//a.txt").error()) << "a malformed path is no missing item";
  EXPECT_FALSE(Is(disk.Key("Docs//a.txt").error(), dc::ErrNotFound));
  disk.resetCalls();
  EXPECT_EQ(disk.calls(), 0);
}

TEST_F(MemDiskTest, AStoppedFolderRefusesEveryLaterCall) {
  disk.stopAfter(2);
  EXPECT_TRUE(disk.Key("top.txt"));
  EXPECT_FALSE(disk.Move("top.txt", "moved.txt"));
  EXPECT_TRUE(Is(disk.Move("moved.txt", "again.txt"), MemDisk::ErrStopped));
  const auto errs = disk.Create("", {file("n:x", "x.txt"), file("n:y", "y.txt")});
  EXPECT_TRUE(Is(errs[0], MemDisk::ErrStopped) && Is(errs[1], MemDisk::ErrStopped));
  EXPECT_TRUE(Is(disk.Key("moved.txt").error(), MemDisk::ErrStopped));
  EXPECT_EQ(disk.paths(), (std::vector<std::string>{"Docs", "Docs/a.txt", "Docs/b.txt", "moved.txt"}));
  EXPECT_EQ(disk.calls(), 5);
  EXPECT_FALSE(disk.write("moved.txt", "the user still works")) << "only the Disk calls stop";
  disk.stopAfter(std::nullopt);
  EXPECT_FALSE(disk.Move("moved.txt", "again.txt"));
}

}  // namespace
}  // namespace klq::testing
