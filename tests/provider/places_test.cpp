// The Disk operations on the simulated volume.
#include <gmock/gmock.h>

#include "provider/fixture.h"
#include "winsys/error.h"

namespace klq::provider::testing {
namespace {

using namespace winsys;
using ::testing::ElementsAre;

TEST_F(ProviderTest, CreateGoesInBatchesOf256AndGivesEachEntryItsOwnResult) {
  ASSERT_FALSE(sim->Write(at("f100"), "mine"));
  std::vector<dc::Entry> ents;
  for (int i = 0; i < 600; i++) ents.push_back(file("n:" + std::to_string(i), "f" + std::to_string(i), i));
  sim->ResetCalls();
  auto errs = d->Create("", ents);
  EXPECT_EQ(sim->Calls("CfCreatePlaceholders"), 3u) << "256, 256 and 88";
  ASSERT_EQ(errs.size(), 600u);
  for (int i = 0; i < 600; i++) {
    if (i == 100) {
      EXPECT_TRUE(base::Is(errs[i], dc::ErrNameTaken)) << errs[i].Message();
    } else {
      EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Message();
    }
  }
  auto f599 = sim->Look(at("f599"));
  ASSERT_TRUE(f599);
  EXPECT_EQ(f599->identity, "klq1|n:599");
  EXPECT_TRUE(f599->inSync);
  EXPECT_EQ(f599->size, 599);
  EXPECT_EQ(sim->Look(at("f100"))->data, "mine") << "the existing file stays";
}

TEST_F(ProviderTest, OnlyAnOnDemandFolderAsksForItsListing) {
  place("", {folder("n:full", "Full"), folder("n:lazy", "Lazy", true)});
  EXPECT_FALSE(sim->Look(at("Full"))->partial);
  EXPECT_TRUE(sim->Look(at("Lazy"))->partial);
  ASSERT_TRUE(sim->Browse(at("Full")));
  EXPECT_EQ(eng->loads(), 0);
  eng->loaded.New = {file("n:x", "x.jpg", 5), folder("n:sub", "Sub", true)};
  auto names = sim->Browse(at("Lazy"));
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_THAT(*names, ElementsAre("Sub", "x.jpg"));
  EXPECT_EQ(eng->loads(), 1);
  EXPECT_FALSE(sim->Look(at("Lazy"))->partial) << "a complete listing is not asked for again";
  EXPECT_TRUE(sim->Look(at("Lazy/Sub"))->partial);
  ASSERT_TRUE(sim->Browse(at("Lazy")));
  EXPECT_EQ(eng->loads(), 1);
}

TEST_F(ProviderTest, ListingsForThisProcessAreAnsweredEmptyWithoutAskingTheEngine) {
  place("", {folder("n:lazy", "Lazy", true)});
  eng->loaded.New = {file("n:x", "x.jpg", 5)};
  auto names = d->List("Lazy");
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(eng->loads(), 0);
  EXPECT_TRUE(sim->Look(at("Lazy"))->partial) << "still listed on demand";
}

TEST_F(ProviderTest, AFailedOrStaleListingLeavesTheFolderOnDemand) {
  place("", {folder("n:a", "A", true), folder("n:b", "B", true)});
  eng->loadErr = base::New("no connection");
  auto a = sim->Browse(at("A"));
  ASSERT_FALSE(a);
  EXPECT_EQ(CodeOf(a.error()), ERROR_CLOUD_FILE_NETWORK_UNAVAILABLE);
  EXPECT_TRUE(sim->Look(at("A"))->partial);
  eng->loadErr = {};
  eng->loaded.Stale = true;
  ASSERT_TRUE(sim->Browse(at("B")));
  EXPECT_TRUE(sim->Look(at("B"))->partial);
}

TEST_F(ProviderTest, AListingThatLeavesWorkForAPassNudgesTheSession) {
  place("", {folder("n:a", "A", true), folder("n:b", "B", true)});
  eng->loaded.New = {file("n:x", "x", 1)};
  eng->loaded.More = true;
  ASSERT_TRUE(sim->Browse(at("A")));
  ASSERT_TRUE(eventually([&] { return eng->gaves() == 1; }));
  EXPECT_EQ(nudges.load(), 1);
  // Children that Windows did not create (the engine forgets them) are made by the next pass.
  eng->loaded.More = false;
  eng->lost = {"B/x"};
  ASSERT_TRUE(sim->Browse(at("B")));
  ASSERT_TRUE(eventually([&] { return eng->gaves() == 2; }));
  EXPECT_TRUE(eventually([&] { return nudges.load() == 2; }));
  EXPECT_THAT(logged(), ::testing::Contains("folder n:b did not take 1 items, first B/x"));
}

TEST_F(ProviderTest, ReadOnlyEntriesAreMarkedAndSetWriteKeepsThePin) {
  place("", {file("n:ro", "ro.txt", 3, false)});
  EXPECT_TRUE(sim->Look(at("ro.txt"))->attrs & FILE_ATTRIBUTE_READONLY);
  ASSERT_FALSE(sim->Pin(at("ro.txt")));
  ASSERT_FALSE(d->SetWrite("ro.txt", true));
  auto i = sim->Look(at("ro.txt"));
  EXPECT_FALSE(i->attrs & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(i->pin, CF_PIN_STATE_PINNED);
  ASSERT_FALSE(d->SetWrite("ro.txt", false));
  EXPECT_TRUE(sim->Look(at("ro.txt"))->attrs & FILE_ATTRIBUTE_READONLY);
}

TEST_F(ProviderTest, UpdateOfAPinnedFileReplacesItsVersionAndKeepsThePin) {
  eng->files["n:f"] = "old!";
  place("", {file("n:f", "f.txt", 4)});
  ASSERT_FALSE(sim->Pin(at("f.txt")));
  ASSERT_TRUE(sim->Read(at("f.txt")));
  ASSERT_TRUE(sim->Look(at("f.txt"))->hydrated);
  dc::Entry e = file("n:f", "f.txt", 9);
  e.MTime = 1700000100;
  Error err = d->Update("f.txt", e);
  ASSERT_FALSE(err) << err.Message();
  eng->files["n:f"] = "brand new";
  auto i = sim->Look(at("f.txt"));
  EXPECT_EQ(i->pin, CF_PIN_STATE_PINNED);
  EXPECT_FALSE(i->hydrated) << "the old content is gone";
  EXPECT_EQ(i->size, 9);
  EXPECT_TRUE(i->inSync);
}

TEST_F(ProviderTest, UpdateLeavesAFileChangedHereOrHeldOpenAlone) {
  eng->files["n:a"] = "aaa";
  eng->files["n:b"] = "bbb";
  place("", {file("n:a", "a.txt", 3), file("n:b", "b.txt", 3)});
  ASSERT_FALSE(sim->Write(at("a.txt"), "mine"));
  EXPECT_TRUE(base::Is(d->Update("a.txt", file("n:a", "a.txt", 5)), dc::ErrChangedHere));
  EXPECT_EQ(sim->Look(at("a.txt"))->data, "mine");

  ASSERT_TRUE(sim->Read(at("b.txt")));
  auto held = sim->Hold(at("b.txt"));
  ASSERT_TRUE(held);
  Error err = d->Update("b.txt", file("n:b", "b.txt", 5));
  EXPECT_EQ(CodeOf(err), ERROR_SHARING_VIOLATION) << err.Message();
  EXPECT_EQ(sim->Look(at("b.txt"))->data, "bbb");
}

TEST_F(ProviderTest, RemoveTakesOnlyWhatIsInSyncAndEmpty) {
  eng->files["n:a"] = "aaa";
  eng->files["n:b"] = "bbb";
  place("", {file("n:a", "a.txt", 3), file("n:b", "b.txt", 3), folder("n:d", "D")});
  place("D", {file("n:c", "c.txt", 1)});
  ASSERT_FALSE(sim->Write(at("b.txt"), "changed"));
  EXPECT_TRUE(base::Is(d->Remove("b.txt"), dc::ErrChangedHere));
  EXPECT_TRUE(base::Is(d->Remove("D"), dc::ErrOwnFiles));
  EXPECT_TRUE(base::Is(d->Remove("nothing.txt"), base::ErrNotFound));
  ASSERT_FALSE(d->Remove("a.txt"));
  EXPECT_FALSE(sim->Look(at("a.txt")));
  EXPECT_TRUE(eng->allowed().empty()) << "the program's own deletion is not asked about";
}

TEST_F(ProviderTest, StatReportsWhatIsThereAndMarksASizeTheEngineDidNotPlace) {
  eng->files["n:f"] = "12345";
  place("", {file("n:f", "Report.TXT", 5)});
  auto l = d->Stat("report.txt");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Name, "Report.TXT");
  EXPECT_EQ(l->Key, "n:f");
  EXPECT_TRUE(l->Ours);
  EXPECT_TRUE(l->InSync);
  EXPECT_FALSE(l->Here);
  EXPECT_EQ(l->Size, 5);
  EXPECT_EQ(l->MTime, int64_t(1700000000) * 1'000'000'000);

  // The platform still holds it in sync, but the size on disk is not what the engine placed.
  ASSERT_TRUE(sim->Read(at("Report.TXT")));
  eng->files["n:f"] = "1234567";
  l = d->Stat("Report.TXT");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->InSync);
  EXPECT_FALSE(sim->Look(at("Report.TXT"))->inSync) << "marked as changed for the platform too";

  auto root = d->Stat("");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->Dir);
  EXPECT_EQ(root->Name, "");

  ASSERT_FALSE(sim->Write(at("plain.txt"), "x"));
  auto k = d->Key("plain.txt");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, "");
  EXPECT_TRUE(base::Is(d->Key("missing").error(), base::ErrNotFound));
}

TEST_F(ProviderTest, AnUntouchedPlaceholderOutOfSyncIsToldApart) {
  place("", {file("n:f", "f.txt", 5)});
  // Marked not in sync without a byte written here.
  auto handle = sim->CreateFileW(u"C:\\Users\\me\\KL&Q\\f.txt", WRITE_DAC, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ASSERT_EQ(sim->CfSetInSyncState(handle, CF_IN_SYNC_STATE_NOT_IN_SYNC, 0, nullptr), S_OK);
  (void)sim->CloseHandle(handle);
  auto l = d->Stat("f.txt");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->InSync);
  EXPECT_TRUE(l->Untouched);
}

TEST_F(ProviderTest, MoveNeverReplacesAndKeepsTheInSyncMark) {
  place("", {file("n:a", "a.txt", 1), file("n:b", "b.txt", 1), folder("n:d", "D")});
  EXPECT_TRUE(base::Is(d->Move("a.txt", "B.TXT"), dc::ErrNameTaken));
  EXPECT_EQ(sim->Look(at("a.txt"))->identity, "klq1|n:a");
  EXPECT_EQ(sim->Look(at("b.txt"))->identity, "klq1|n:b");
  ASSERT_FALSE(d->Move("a.txt", "D/c.txt"));
  EXPECT_FALSE(sim->Look(at("a.txt")));
  EXPECT_TRUE(sim->Look(at("D/c.txt"))->inSync);
}

TEST_F(ProviderTest, SleepPutsAFolderBackOnDemandUnlessItIsPinned) {
  place("", {folder("n:a", "A", true), folder("n:b", "B", true)});
  eng->loaded.New = {file("n:x", "x", 1)};
  ASSERT_TRUE(sim->Browse(at("A")));
  ASSERT_TRUE(sim->Browse(at("B")));
  ASSERT_FALSE(sim->Pin(at("B")));
  ASSERT_FALSE(d->Sleep("A"));
  EXPECT_TRUE(sim->Look(at("A"))->partial);
  Error err = d->Sleep("B");
  ASSERT_TRUE(err);
  EXPECT_FALSE(sim->Look(at("B"))->partial);
}

TEST_F(ProviderTest, AdoptTakesAFileOnlyAsTheEngineSawIt) {
  ASSERT_FALSE(sim->Write(at("new.txt"), "hello"));
  auto seen = d->Stat("new.txt");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->Ours);
  dc::Entry e = file("n:new", "new.txt", 5);

  ASSERT_FALSE(sim->Write(at("new.txt"), "hello again"));
  EXPECT_TRUE(base::Is(d->Adopt("new.txt", e, *seen), dc::ErrInUse));
  EXPECT_FALSE(sim->Look(at("new.txt"))->placeholder);

  seen = d->Stat("new.txt");
  ASSERT_FALSE(d->Adopt("new.txt", e, *seen));
  auto i = sim->Look(at("new.txt"));
  EXPECT_TRUE(i->placeholder);
  EXPECT_TRUE(i->inSync);
  EXPECT_EQ(i->identity, "klq1|n:new");
  // Adopted again under a new key: the placeholder is updated in place.
  seen = d->Stat("new.txt");
  ASSERT_FALSE(d->Adopt("new.txt", file("n:other", "new.txt", 11), *seen));
  EXPECT_EQ(sim->Look(at("new.txt"))->identity, "klq1|n:other");
}

TEST_F(ProviderTest, OpenHydratesAndReadsAndAsideKeepsAPlainCopy) {
  eng->files["n:f"] = "the content";
  place("", {file("n:f", "f.txt", 11, false)});
  auto f = d->Open("f.txt");
  ASSERT_TRUE(f) << f.error().Message();
  std::string buf(64, '\0');
  auto n = (*f)->ReadAt(buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "content");
  auto now = (*f)->Now();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size, 11);
  ASSERT_FALSE((*f)->Close());

  ASSERT_FALSE(d->Aside("f.txt", "f (laptop).txt"));
  auto i = sim->Look(at("f (laptop).txt"));
  ASSERT_TRUE(i);
  EXPECT_FALSE(i->placeholder) << "a plain file now";
  EXPECT_FALSE(i->attrs & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(i->data, "the content");
}

}  // namespace
}  // namespace klq::provider::testing
