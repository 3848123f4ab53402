// What the user does in the folder reaches the reference server: edits, conflicts, renames and
// moves, new folders, read-only sections, deletions behind the guard, the first run, and the
// failures on the way. Every story ends with the same check: no version is lost, and nothing on
// the server changed without a precondition.
#include "push_rig.h"

#include <atomic>
#include <fstream>
#include <set>

#include "base/format.h"

namespace klq::dc::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// A folder whose open files call a hook before each read: another program writing meanwhile.
class Meddling : public Disk {
 public:
  explicit Meddling(std::shared_ptr<Disk> d) : d_(std::move(d)) {}
  // path, offset and size of the read about to happen.
  std::function<void(const std::string&, int64_t, size_t)> onRead;
  // The path of a Stat about to happen.
  std::function<void(const std::string&)> onStat;

  Error Adopt(const std::string& p, const Entry& e, const Local& l) override { return d_->Adopt(p, e, l); }
  Error Aside(const std::string& p, const std::string& to) override { return d_->Aside(p, to); }
  std::vector<Error> Create(const std::string& dir, const std::vector<Entry>& ents) override {
    return d_->Create(dir, ents);
  }
  Result<std::string> Key(const std::string& p) override { return d_->Key(p); }
  Result<std::vector<std::string>> List(const std::string& p) override { return d_->List(p); }
  Error Move(const std::string& f, const std::string& t) override { return d_->Move(f, t); }
  // A failed open goes back as it is, without a wrapper, so the engine sees the disk's own error.
  Result<std::unique_ptr<LocalFile>> Open(const std::string& p) override {
    auto f = d_->Open(p);
    if (!f) return f;
    return std::unique_ptr<LocalFile>(new file(this, p, std::move(*f)));
  }
  Error Remove(const std::string& p) override { return d_->Remove(p); }
  Error SetWrite(const std::string& p, bool w) override { return d_->SetWrite(p, w); }
  Error Sleep(const std::string& p) override { return d_->Sleep(p); }
  // The hook runs before the real call, so a change made in it is already visible in the answer,
  // or happens just before it.
  Result<Local> Stat(const std::string& p) override {
    if (onStat) onStat(p);
    return d_->Stat(p);
  }
  Error Update(const std::string& p, const Entry& e) override { return d_->Update(p, e); }

 private:
  // Wraps an open file to announce its reads. It holds a plain pointer to the Meddling that made
  // it, so that folder must outlive its open files.
  class file : public LocalFile {
   public:
    file(Meddling* d, std::string p, std::unique_ptr<LocalFile> f) : d_(d), p_(std::move(p)), f_(std::move(f)) {}
    Error Close() override { return f_->Close(); }
    Result<now> Now() override { return f_->Now(); }
    // The hook gets the size of the buffer, which may be more than the bytes then read. It runs on
    // the reading thread, and reads may come from two threads at once, so a hook that counts needs
    // an atomic.
    Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
      if (d_->onRead) d_->onRead(p_, off, buf.size());
      return f_->ReadAt(buf, off);
    }

   private:
    Meddling* d_;
    std::string p_;
    std::unique_ptr<LocalFile> f_;
  };
  std::shared_ptr<Disk> d_;
};

class PushTest : public PushRig {
 protected:
  std::string keyAt(const std::string& path) {
    auto i = disk->item(path);
    return i ? i->key : "<none>";
  }
  bool has(const std::string& path) { return disk->item(path).has_value(); }
  // Counts requests since the server was started, refused ones included. A count of 1 therefore
  // does not prove that something went to the trash.
  int64_t trashed() { return srv->Hits("POST", "/api/trash"); }

  // The engine's files, to put back as a crash leaves them: as they were at the last save.
  std::map<fs::path, std::string> stateFiles() {
    std::map<fs::path, std::string> out;
    for (auto& f : fs::directory_iterator(dir))
      if (f.is_regular_file()) {
        std::ifstream in(f.path(), std::ios::binary);
        out[f.path()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    return out;
  }
  void restore(const std::map<fs::path, std::string>& files) {
    for (auto& f : fs::directory_iterator(dir))
      if (f.is_regular_file()) fs::remove(f.path());
    for (auto& [p, data] : files) std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  }
  // The files of the folder, each with its key.
  std::map<std::string, std::string> localFiles() {
    std::map<std::string, std::string> out;
    for (auto& p : disk->paths())
      if (auto it = disk->item(p); it && !it->dir) out[p] = it->key;
    return out;
  }
  // The folder holds the server's files, each item once.
  void sameTree() {
    std::set<std::string> here, there, keys;
    for (auto& [p, k] : localFiles()) {
      here.insert(p);
      EXPECT_TRUE(keys.insert(k).second) << p << ": its item is in the folder twice";
    }
    for (auto& [p, _] : serverFiles()) there.insert(p);
    EXPECT_EQ(here, there);
  }
};

TEST_F(PushTest, AnEditedFileIsSentOnceAndBecomesThePlaceholderOfTheNewVersion) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "old"));
  ready();
  // The key is noted before the edit to show later that the upload made a new version of the same
  // item and not a new item.
  std::string key = keyAt(M + "/docs/a.txt");
  write(M + "/docs/a.txt", "new text");
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  EXPECT_EQ(r.Sent, 1);
  EXPECT_THAT(http->changes(), ElementsAre("POST /api/upload"));
  auto a = disk->item(M + "/docs/a.txt");
  EXPECT_TRUE(a->inSync);
  EXPECT_EQ(a->key, key);
  EXPECT_EQ(a->data, "new text");
  EXPECT_EQ(onServer(M + "/docs/a.txt"), hashOf("new text"));
  EXPECT_THAT(e->Unsent(), IsEmpty());

  // The feed brings the engine's own upload back: nothing is placed or sent again.
  http->clear();
  // Both records are cleared here, so the counts below belong to the echo of the upload alone.
  disk->resetCalls();
  EXPECT_EQ(settle(), "");
  EXPECT_THAT(http->changes(), IsEmpty());
  EXPECT_EQ(disk->calls(Op::Update) + disk->calls(Op::Create), 0);
  nothingLost();
}

TEST_F(PushTest, AFileChangedWhileItIsReadIsSentOnlyOnceItRests) {
  struct row {
    const char* name;
    size_t size;
    int meddleAt;  // the read (counted from 1) before which another program writes the file
  };
  // A file is hashed as it is sent: a small one from its one read, a large one read in 8 MiB chunks
  // to send and beside that in pieces to hash. One of the size the server has is hashed first
  // (only its time may have changed), then sent.
  std::vector<row> rows = {{"while read", 1000, 1},
                           {"large, while its first chunk is read", 9 << 20, 1},
                           {"large, while sent", 9 << 20, 2},
                           {"same size, while hashed", 3, 1},
                           {"same size, while sent", 3, 2}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.bin", "old"));
    auto meddling = std::make_shared<Meddling>(disk);
    folder = meddling;
    ready();
    std::string first(r.size, 'a'), final = std::string(r.size + 5, 'b');
    std::atomic<int> reads = 0;  // the upload's and its hash's reads may come at once
    std::string sending;
    meddling->onRead = [&](const std::string& p, int64_t, size_t) {
      if (++reads == r.meddleAt) {
        sending = e->Sending();
        ASSERT_FALSE(disk->write(p, final));
        e->Touch({p});
      }
    };
    write(M + "/docs/a.bin", first);
    auto rep = sync();
    EXPECT_GE(reads.load(), r.meddleAt);
    EXPECT_EQ(sending, r.size == 3 && r.meddleAt == 1 ? "" : M + "/docs/a.bin") << "the status line names the upload";
    EXPECT_EQ(e->Sending(), "");
    EXPECT_EQ(rep.Failed, 0) << rep.Err.Message();
    EXPECT_EQ(rep.Sent, 0);
    EXPECT_EQ(onServer(M + "/docs/a.bin"), hashOf("old")) << "nothing half-written reached the server";
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(onServer(M + "/docs/a.bin"), hashOf(final));
    EXPECT_TRUE(disk->item(M + "/docs/a.bin")->inSync);
    forgo(first);  // overwritten by the other program before it was ever sent
    versions.push_back(final);
    nothingLost();
    versions.clear();
  }
}

TEST_F(PushTest, AFileSentButNotAdoptedIsAdoptedLaterWithoutASecondUpload) {
  // Must be set before ready(), because start() copies it into the engine.
  quiet = 4s;
  ASSERT_FALSE(srv->Mkdir("ann", "docs"));
  ready();
  const std::string p = M + "/docs/a.txt";
  write(p, "content");
  clock += 5s;
  // The upload goes through and only the step after it fails, which turns the local file into a
  // placeholder. The pass therefore reports one file sent and no failure.
  disk->fail(Op::Adopt, ErrInUse, p, true);
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  EXPECT_EQ(r.Sent, 1);
  EXPECT_FALSE(disk->item(p)->inSync);
  // The subscript would create an empty entry if there were none; its time would then miss the 30
  // seconds checked below.
  auto at = EngineSeam::withLoc(*e, [&](tracker& t) { return t.later[p].at; });
  EXPECT_EQ(at - clock, 30s);
  start();  // what was sent survives a restart
  clock += 30s;
  EXPECT_EQ(settle(), "");
  // The server ran on while the engine was replaced, so its count covers both engines: the second
  // one adopted the file from the saved record of what was sent.
  EXPECT_EQ(srv->Hits("POST", "/api/upload"), 1);
  EXPECT_TRUE(disk->item(p)->inSync);
  EXPECT_EQ(onServer(p), hashOf("content"));
  // The record has to go once the file is adopted, since it has served its purpose.
  EngineSeam::withState(*e, [](state& st) { EXPECT_THAT(st.Sent, IsEmpty()); });
  nothingLost();
}

TEST_F(PushTest, AFileSentBeforeAStopAndRenamedOverADeletedOneLeavesBothSidesAlike) {
  // The upload of notes.md is adopted, and the engine stops before it saves; the new engine does
  // not know the placeholder, which the user renames over c.txt, deleted, while another device
  // deletes notes.md on the server. The placeholder is taken away as gone from the server, and
  // c.txt's deletion must still be sent.
  ASSERT_FALSE(srv->Put("ann", "c.txt", "c"));
  ready();
  auto stateFiles = [&] {
    std::vector<fs::path> out;
    for (auto& f : fs::directory_iterator(dir))
      if (f.is_regular_file() && f.path().filename().string().starts_with("state.json")) out.push_back(f.path());
    return out;
  };
  std::map<fs::path, std::string> saved;
  for (auto& p : stateFiles()) {
    std::ifstream in(p, std::ios::binary);
    saved[p] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  write(M + "/notes.md", "n");
  EXPECT_EQ(sync().Sent, 1);
  e.reset();
  for (auto& p : stateFiles()) fs::remove(p);
  for (auto& [p, data] : saved) std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  start();
  ASSERT_FALSE(srv->Remove("ann", "notes.md"));
  forgo("n");
  del(M + "/c.txt");
  rename(M + "/notes.md", M + "/c.txt");
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(trashed(), 1) << "the deletion of c.txt is sent";
  EXPECT_THAT(serverFiles(), IsEmpty());
  EXPECT_FALSE(has(M + "/c.txt"));
  nothingLost();
}

TEST_F(PushTest, ANewFileTheServerAlreadyHoldsIsTakenAsItIs) {
  ASSERT_FALSE(srv->Mkdir("ann", "docs"));
  ready();
  // Put after ready(), so the engine believes the name is free and asks for a new file. The server
  // refuses, and the equal content then settles the matter without a conflict copy.
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "same bytes"));  // sent before, its answer lost
  write(M + "/docs/a.txt", "same bytes");
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  EXPECT_THAT(r.Conflicts, IsEmpty());
  EXPECT_TRUE(disk->item(M + "/docs/a.txt")->inSync);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(serverFiles().size(), 1u);
  EXPECT_EQ(srv->Hits("POST", "/api/upload"), 1) << "one refused attempt, nothing sent again";
  nothingLost();
}

TEST_F(PushTest, ADeletionOfAFileChangedOnTheServerBringsTheServersVersionBack) {
  struct row {
    const char* name;
    bool during;  // changed while the pass looks at the folder, after its pull
    std::function<Error()> change;
    std::string at, content;  // where the file is afterwards, on both sides, and what it holds
    int64_t trashed;
  };
  const std::string v2 = "v2 from the other device";
  auto edit = [&] { return srv->Put("ann", "docs/a.txt", v2); };
  std::vector<row> rows = {
      {"edited before the pass", false, edit, "docs/a.txt", v2, 0},
      {"edited during the pass", true, edit, "docs/a.txt", v2, 1},
      // The trash finds nothing at the old path; the file is placed where it went.
      {"its folder renamed during the pass", true, [&] { return srv->Move("ann", "docs", "papers"); }, "papers/a.txt",
       "v1", 1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    auto meddling = std::make_shared<Meddling>(disk);
    folder = meddling;
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "v1"));
    ready();
    del(M + "/docs/a.txt");
    auto change = [&] { ASSERT_FALSE(r.change()); };
    if (r.during) {
      meddling->onStat = [&](const std::string& p) {
        if (p != M + "/docs/a.txt") return;
        meddling->onStat = nullptr;
        change();
      };
    } else {
      change();
    }
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(trashed(), r.trashed) << "a request only when the pass could not know, refused by its precondition";
    EXPECT_EQ(onServer(M + "/" + r.at), hashOf(r.content));
    EXPECT_EQ(disk->read(M + "/" + r.at).value_or("<none>"), r.content);
  }
}

TEST_F(PushTest, AFileChangedOnBothSidesKeepsBothVersions) {
  ASSERT_FALSE(srv->Put("ann", "docs/report.docx", "v1"));
  ready();
  ASSERT_FALSE(srv->Put("ann", "docs/report.docx", "v2 from the other device"));
  // The other device's text joins the versions, so nothingLost() also fails if the upload from
  // here overwrote it.
  versions.push_back("v2 from the other device");
  write(M + "/docs/report.docx", "v2 from here");
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  // The host name set in start() goes before the extension, so the copy still opens with the same
  // program.
  const std::string copy = M + "/docs/report (DESKTOP-7).docx";
  EXPECT_THAT(r.Conflicts, ElementsAre(copy));
  EXPECT_EQ(disk->item(copy)->data, "v2 from here");
  EXPECT_EQ(disk->item(copy)->key, "") << "the copy is a plain local file";
  EXPECT_TRUE(disk->item(M + "/docs/report.docx")->inSync) << "the server's version is placed again";
  // The first pass only sets the copy aside and restores the original name. The copy is sent like
  // a new file by the time the engine has settled.
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/docs/report.docx"), hashOf("v2 from the other device"));
  EXPECT_EQ(onServer(copy), hashOf("v2 from here"));
  EXPECT_EQ(*disk->read(M + "/docs/report.docx"), "v2 from the other device");
  EXPECT_THAT(e->Unsent(), IsEmpty());
  nothingLost();
}

TEST_F(PushTest, RenamesAndMovesAreOneRequestEach) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
  ASSERT_FALSE(srv->Put("ann", "docs/sub/b.txt", "b"));
  ASSERT_FALSE(srv->Put("ann", "top.txt", "t"));
  ASSERT_FALSE(srv->Mkdir("ann", "archive"));
  ready();
  struct row {
    std::string from, to;  // local paths below my files
    std::vector<std::string> server;  // server paths afterwards
  };
  // The rows build on each other: each starts from the tree that the one before left. The second
  // changes only the case of a name, which Windows treats as the same path, yet the server must
  // still learn of it.
  std::vector<row> rows = {
      {"top.txt", "top2.txt", {"archive", "docs/a.txt", "docs/sub/b.txt", "top2.txt"}},
      {"top2.txt", "TOP2.txt", {"archive", "docs/a.txt", "docs/sub/b.txt", "TOP2.txt"}},
      {"docs", "papers", {"archive", "papers/a.txt", "papers/sub/b.txt", "TOP2.txt"}},
      {"papers/a.txt", "papers/sub/a.txt", {"archive", "papers/sub/a.txt", "papers/sub/b.txt", "TOP2.txt"}},
      {"papers/sub", "archive/sub", {"archive", "archive/sub", "archive/sub/a.txt", "archive/sub/b.txt", "papers",
                                     "TOP2.txt"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.from + " -> " + r.to);
    std::string key = keyAt(M + "/" + r.from);
    rename(M + "/" + r.from, M + "/" + r.to);
    // Cleared after the local rename and before the pass. It is not cleared again before settle(),
    // so the second check covers both.
    http->clear();
    disk->resetCalls();
    auto rep = sync();
    EXPECT_EQ(rep.Failed, 0) << rep.Err.Message();
    EXPECT_THAT(http->changes(), ElementsAre("POST /api/rename"));
    EXPECT_EQ(keyAt(M + "/" + r.to), key);
    EXPECT_EQ(settle(), "");
    EXPECT_THAT(http->changes(), ElementsAre("POST /api/rename")) << "nothing is sent again";
    // The folder already looks as the user wants it. A create, remove or move here would mean that
    // the engine took its own rename for news from the server.
    EXPECT_EQ(disk->calls(Op::Create) + disk->calls(Op::Remove) + disk->calls(Op::Move), 0);
    std::vector<std::string> got;
    for (auto& [p, _] : serverFiles()) got.push_back(p.substr(M.size() + 1));
    std::vector<std::string> files;
    // The expected lists name folders too, while serverFiles() returns files only. In these rows a
    // dot tells the two apart.
    for (auto& p : r.server)
      if (p.find('.') != std::string::npos) files.push_back(p);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(got, files);
  }
  EXPECT_EQ(trashed(), 0);
  nothingLost();
}

// A folder moved onto the name of one deleted here whose deletion the server has not taken yet: its
// files, and a file new in it at the path of one of the deleted folder's, stay in it and go with it,
// never into the deleted folder, which then takes them to the trash.
TEST_F(PushTest, AFolderMovedOntoADeletedOnesNameKeepsItsFiles) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
  ASSERT_FALSE(srv->Put("ann", "old/x.txt", "x"));
  ready();
  server::Fault f;
  f.path = "/api/trash";
  f.status = 423;
  f.count = 4;
  srv->Inject(f);
  del(M + "/old");
  rename(M + "/docs", M + "/old");
  write(M + "/old/a.txt", "edited");
  write(M + "/old/x.txt", "new x");
  sync();
  sync();
  srv->ClearFaults();
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/old/a.txt"), hashOf("edited"));
  EXPECT_EQ(onServer(M + "/old/x.txt"), hashOf("new x"));
  EXPECT_FALSE(has(M + "/docs"));
  nothingLost();
}

// The name of a new folder is taken on the server by a folder deleted here, which another device
// renamed meanwhile; a file moved out of the deleted folder into the new one must survive its trash.
TEST_F(PushTest, AFileMovedOutOfADeletedFolderOutlivesItsTrash) {
  ASSERT_FALSE(srv->Put("ann", "jobs/n.txt", "n"));
  ASSERT_FALSE(srv->Put("ann", "jobs/old.txt", "o"));
  ready();
  mkdir(M + "/music");
  rename(M + "/jobs/n.txt", M + "/music/n.txt");
  del(M + "/jobs");
  ASSERT_FALSE(srv->Move("ann", "jobs", "music"));
  EXPECT_EQ(settle(), "");
  std::map<std::string, std::string> want = {{M + "/music/n.txt", hashOf("n")}};
  EXPECT_EQ(serverFiles(), want);
  EXPECT_TRUE(has(M + "/music/n.txt"));
  EXPECT_FALSE(has(M + "/jobs"));
  nothingLost();
}

TEST_F(PushTest, AMoveThatMustWaitIsNeverSentAsADeletion) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
  ready();
  std::string key = keyAt(M + "/docs/a.txt");
  // The target folder is new as well, so the move depends on a request that is about to fail.
  mkdir(M + "/new");
  rename(M + "/docs/a.txt", M + "/new/a.txt");
  server::Fault f;
  f.path = "/api/mkdir";
  f.status = 500;
  srv->Inject(f);
  auto r = sync();
  EXPECT_EQ(r.Failed, 1) << "the folder could not be made";
  EXPECT_TRUE(r.Waiting) << "the move waits for its folder";
  // The old path is empty locally while the server still has the file. Read by itself that looks
  // like a deletion; the key found at the new path shows that it is a move.
  EXPECT_EQ(trashed(), 0);
  EXPECT_EQ(onServer(M + "/docs/a.txt"), hashOf("a"));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(trashed(), 0);
  // Once the folder exists the move is a rename, so the content does not travel again.
  EXPECT_EQ(srv->Hits("POST", "/api/upload"), 0);
  EXPECT_EQ(onServer(M + "/new/a.txt"), hashOf("a"));
  EXPECT_EQ(serverFiles().size(), 1u);
  EXPECT_EQ(keyAt(M + "/new/a.txt"), key);
  nothingLost();
}

TEST_F(PushTest, AnItemDeletedAtItsNewPlaceBeforeItsMoveIsSentGoesAtItsOldPlace) {
  struct row {
    const char* name;
    std::string from, to, deleted;  // below my files
  };
  std::vector<row> rows = {{"a file renamed, then deleted", "docs/a.txt", "docs/b.txt", "docs/b.txt"},
                           {"a file moved into a folder that is then deleted", "docs/a.txt", "box/a.txt", "box"},
                           {"a folder renamed, then deleted", "docs", "papers", "papers"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
    ASSERT_FALSE(srv->Mkdir("ann", "box"));
    ASSERT_FALSE(srv->Put("ann", "keep.txt", "k"));
    ready();
    server::Fault f;
    f.path = "/api/rename";
    f.status = 500;
    srv->Inject(f);
    rename(M + "/" + r.from, M + "/" + r.to);
    EXPECT_EQ(sync().Failed, 1) << "the move waits for its retry";
    del(M + "/" + r.deleted);
    clock += 1h;
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(onServer(M + "/docs/a.txt"), "<none>");
    EXPECT_THAT(serverFiles(), ElementsAre(::testing::Key(M + "/keep.txt")));
    EXPECT_TRUE(has(M + "/keep.txt"));
    EXPECT_FALSE(has(M + "/docs/a.txt"));
    EXPECT_FALSE(has(M + "/" + r.to));
  }
}

TEST_F(PushTest, AFileWaitsForTheMoveOfTheFolderThatTookItsFoldersName) {
  // b goes to c and a takes b's name, and the server refuses both folder renames for a while:
  // x.txt, found under b, waits for its own folder instead of moving into the server's b.
  ASSERT_FALSE(srv->Put("ann", "a/x.txt", "x"));
  ASSERT_FALSE(srv->Put("ann", "b/y.txt", "y"));
  ready();
  rename(M + "/b", M + "/c");
  rename(M + "/a", M + "/b");
  server::Fault f;
  f.path = "/api/rename";
  f.status = 423;
  f.count = 2;
  srv->Inject(f);
  sync();
  EXPECT_EQ(onServer(M + "/a/x.txt"), hashOf("x"));
  clock += 1h;
  EXPECT_EQ(settle(), "");
  std::vector<std::string> got;
  for (auto& [p, _] : serverFiles()) got.push_back(p.substr(M.size() + 1));
  EXPECT_THAT(got, ElementsAre("b/x.txt", "c/y.txt"));
  EXPECT_EQ(trashed(), 0);
  EXPECT_EQ(srv->Hits("POST", "/api/upload"), 0);
  nothingLost();
}

TEST_F(PushTest, AMoveToWhereNothingCanBeSentDeletesNothing) {
  struct row {
    const char* name;
    std::string to;
    std::string text;  // the status text of the moved file, when not the read-only one
  };
  std::vector<row> rows = {{"the top of the sync folder", "a.txt", ""},
                           {"a read-only section", S + "/Read/a.txt", ""},
                           {"another section without room", S + "/Team/a.txt", "на сервере не хватает места"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
    ASSERT_FALSE(srv->Put("bob", "Read/r.txt", "r"));
    ASSERT_TRUE(srv->Share("bob", "Read", "ann", "read"));
    ASSERT_FALSE(srv->Put("bob", "Team/t.txt", "t"));
    ASSERT_TRUE(srv->Share("bob", "Team", "ann", "write"));
    ready();
    if (!r.text.empty()) {
      ASSERT_FALSE(srv->SetQuota("bob", 2));
    }
    rename(M + "/docs/a.txt", r.to);
    for (int i = 0; i < 4; i++) {
      sync();
      clock += 1h;
    }
    EXPECT_EQ(trashed(), 0);
    EXPECT_EQ(srv->Hits("POST", "/api/rename"), 0);
    EXPECT_EQ(onServer(M + "/docs/a.txt"), hashOf("a"));
    EXPECT_EQ(e->Unsent()[r.to], r.text.empty() ? "папка только для чтения" : r.text);
    if (r.text.empty()) continue;
    // Once there is room the file goes to its new section, and only then leaves the old one.
    ASSERT_FALSE(srv->SetQuota("bob", std::nullopt));
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(trashed(), 1);
    EXPECT_EQ(onServer("Team/a.txt"), hashOf("a"));
    EXPECT_EQ(onServer(M + "/docs/a.txt"), "<none>");
  }
}

TEST_F(PushTest, ANameJustTakenOnTheServerGivesTheLocalItemThisComputersName) {
  struct row {
    const char* name;
    std::function<void()> act;
    std::string mine;  // the content the local item holds
  };
  std::vector<row> rows = {
      {"a new file", [&] { write(M + "/docs/n.txt", "mine"); }, "mine"},
      {"a moved file", [&] { rename(M + "/docs/a.txt", M + "/docs/n.txt"); }, "a"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
    ready();
    ASSERT_FALSE(srv->Put("ann", "docs/n.txt", "theirs"));  // another device, a moment earlier
    versions.push_back("theirs");
    r.act();
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(onServer(M + "/docs/n.txt"), hashOf("theirs"));
    EXPECT_EQ(onServer(M + "/docs/n (DESKTOP-7).txt"), hashOf(r.mine));
    EXPECT_EQ(*disk->read(M + "/docs/n.txt"), "theirs");
    EXPECT_EQ(*disk->read(M + "/docs/n (DESKTOP-7).txt"), r.mine);
    EXPECT_EQ(trashed(), 0);
    nothingLost();
    versions.clear();
  }
}

TEST_F(PushTest, AFileRenamedAndEditedIsRenamedThenSent) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
  ready();
  rename(M + "/docs/a.txt", M + "/docs/b.txt");
  write(M + "/docs/b.txt", "b");
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  // The order matters: the rename first takes the known file to its new name, and the upload then
  // gives that file its next version. One file remains, with its history in one place.
  EXPECT_THAT(http->changes(), ElementsAre("POST /api/rename", "POST /api/upload"));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(serverFiles(), (std::map<std::string, std::string>{{M + "/docs/b.txt", hashOf("b")}}));
  EXPECT_TRUE(disk->item(M + "/docs/b.txt")->inSync);
  nothingLost();
}

TEST_F(PushTest, TwoSwappedNamesAreRenamedThroughAParkedName) {
  ASSERT_FALSE(srv->Put("ann", "a.txt", "content of a"));
  ASSERT_FALSE(srv->Put("ann", "b.txt", "content of b"));
  ready();
  std::string a = keyAt(M + "/a.txt"), b = keyAt(M + "/b.txt");
  ASSERT_FALSE(disk->rename(M + "/a.txt", M + "/t.txt"));
  ASSERT_FALSE(disk->rename(M + "/b.txt", M + "/a.txt"));
  ASSERT_FALSE(disk->rename(M + "/t.txt", M + "/b.txt"));
  e->Touch({M + "/a.txt", M + "/b.txt"});
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/a.txt"), hashOf("content of b"));
  EXPECT_EQ(onServer(M + "/b.txt"), hashOf("content of a"));
  EXPECT_EQ(serverFiles().size(), 2u);
  EXPECT_EQ(keyAt(M + "/a.txt"), b);
  EXPECT_EQ(keyAt(M + "/b.txt"), a);
  // The first rename finds the name taken, and so does the other file's move that it starts to
  // free it; that file, whose move is under way, is parked under a temporary name on the server,
  // the first takes its name, and the parked one follows at once.
  EXPECT_THAT(http->changes(), ElementsAre("POST /api/rename", "POST /api/rename", "POST /api/rename",
                                           "POST /api/rename", "POST /api/rename"));
  EXPECT_EQ(trashed(), 0);
  nothingLost();
}

// A name wanted here is held on the server by an item whose local copy went elsewhere. The item is
// never left under a temporary name whose move does not follow: the pull would bring it into the
// folder so, where nothing is ever sent.
TEST_F(PushTest, ANameHeldByAnItemMovedElsewhereIsFreedOnlyByThatItemsMove) {
  struct row {
    const char* name;
    bool firstRun;  // the user's changes come before the first run is over
    std::function<void()> act;
    std::map<std::string, std::string> server;  // path -> content, once all is sent
  };
  std::vector<row> rows = {
      // The other device's rename is the newer move: the new file takes this computer's name.
      {"renamed on the server while its folder moved here", false,
       [&] {
         rename(M + "/docs", M + "/papers");
         ASSERT_FALSE(srv->Move("ann", "docs/a.txt", "docs/n.txt"));
         write(M + "/papers/n.txt", "mine");
       },
       {{M + "/papers/n.txt", "a"}, {M + "/papers/n (DESKTOP-7).txt", "mine"}}},
      // Its own move goes first, though its new place is kept on this computer.
      {"renamed here and kept at the first run", true,
       [&] {
         write(M + "/docs/a.txt", "edited");
         rename(M + "/docs/a.txt", M + "/docs/c.txt");
         sync();
         ASSERT_THAT(e->FirstFiles().first, ElementsAre(M + "/docs/c.txt"));
         e->FirstFiles().second(false);
         write(M + "/docs/a.txt", "new");
       },
       {{M + "/docs/a.txt", "new"}, {M + "/docs/c.txt", "edited"}}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
    if (r.firstRun) {
      start();
      sync();
    } else {
      ready();
    }
    r.act();
    settle();
    for (auto& [p, _] : serverFiles()) EXPECT_EQ(p.find("~klq-"), std::string::npos) << p;
    for (auto& p : disk->paths()) EXPECT_EQ(p.find("~klq-"), std::string::npos) << p;
    e->SendKept();
    EXPECT_EQ(settle(), "");
    std::map<std::string, std::string> want;
    for (auto& [p, c] : r.server) want[p] = hashOf(c);
    EXPECT_EQ(serverFiles(), want);
    sameTree();
    EXPECT_EQ(trashed(), 0);
    nothingLost();
    versions.clear();
  }
}

TEST_F(PushTest, AFileMovedIntoAnotherSectionIsSentThereAndTrashedHere) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "travelling"));
  ASSERT_FALSE(srv->Put("bob", "Team/plan.txt", "plan"));
  ASSERT_TRUE(srv->Share("bob", "Team", "ann", "write"));
  ready();
  rename(M + "/docs/a.txt", S + "/Team/a.txt");
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  // A rename does not reach from one section into another. The upload must come first: a failure
  // between the two requests then leaves two copies and not none.
  EXPECT_THAT(http->changes(), ElementsAre("POST /api/upload", "POST /api/trash"));
  EXPECT_EQ(settle(), "");
  auto files = serverFiles();
  EXPECT_EQ(files.count(M + "/docs/a.txt"), 0u);
  EXPECT_EQ(files["Team/a.txt"], hashOf("travelling"));
  EXPECT_TRUE(disk->item(S + "/Team/a.txt")->inSync);
  EXPECT_FALSE(has(M + "/docs/a.txt"));
  nothingLost();
}

TEST_F(PushTest, AnOnDemandSectionTakesNewFilesRenamesAndEdits) {
  ASSERT_FALSE(srv->Put("bob", "Pics/x.txt", "x"));
  auto key = srv->Offer("bob", "Pics", "ann", "link", "write", true);
  ASSERT_TRUE(key) << key.error().Message();
  ready();
  const std::string pics = I + "/Pics";
  // The order is load, create, report: Gave comes only after the placeholders exist, since from
  // then on a missing one can be taken for a deletion.
  auto [l, err] = e->Load(base::Context(), "r:" + *key);  // Windows opens the folder
  ASSERT_FALSE(err) << err.Message();
  for (auto& x : disk->Create(pics, l.New)) ASSERT_FALSE(x);
  e->Gave("r:" + *key);
  EXPECT_EQ(settle(), "");

  write(pics + "/new.txt", "new");
  mkdir(pics + "/album");
  write(pics + "/album/in.txt", "in");
  EXPECT_EQ(settle(), "");
  rename(pics + "/new.txt", pics + "/album/moved.txt");
  // Reading the placeholder brings its content in from the server, as a program does before it
  // saves a change.
  ASSERT_TRUE(disk->read(pics + "/x.txt"));
  write(pics + "/x.txt", "x, edited");
  http->clear();
  EXPECT_EQ(settle(), "");
  // The two requests concern different files, so their order is left open.
  EXPECT_THAT(http->changes(), UnorderedElementsAre("POST /api/rename", "POST /api/upload"));
  auto files = serverFiles();
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"Pics/album/in.txt", hashOf("in")},
                                                      {"Pics/album/moved.txt", hashOf("new")},
                                                      {"Pics/x.txt", hashOf("x, edited")}}));
  for (auto& p : {pics + "/x.txt", pics + "/album/moved.txt", pics + "/album/in.txt"})
    EXPECT_TRUE(disk->item(p)->inSync) << p;
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(trashed(), 0);
  nothingLost();
}

TEST_F(PushTest, ANewFolderIsCreatedBeforeTheFilesInIt) {
  ASSERT_FALSE(srv->Mkdir("ann", "docs"));
  ready();
  mkdir(M + "/docs/new");
  mkdir(M + "/docs/new/deeper");
  write(M + "/docs/new/deeper/b.txt", "b");
  write(M + "/docs/new/a.txt", "a");
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  // The order follows the paths and not the order of the user's steps: the folder, its "a.txt",
  // then "deeper", then "b.txt". A parent therefore exists on the server before something is put
  // in it.
  EXPECT_THAT(http->changes(),
              ElementsAre("POST /api/mkdir", "POST /api/upload", "POST /api/mkdir", "POST /api/upload"));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/docs/new/a.txt"), hashOf("a"));
  EXPECT_EQ(onServer(M + "/docs/new/deeper/b.txt"), hashOf("b"));
  EXPECT_TRUE(disk->item(M + "/docs/new")->ours);
  EXPECT_TRUE(disk->item(M + "/docs/new/deeper/b.txt")->inSync);
  nothingLost();
}

TEST_F(PushTest, AReadOnlySectionSendsNothingAndGetsItsItemsBack) {
  ASSERT_FALSE(srv->Put("bob", "Team/plan.txt", "plan"));
  ASSERT_FALSE(srv->Put("bob", "Team/notes.txt", "notes"));
  ASSERT_TRUE(srv->Share("bob", "Team", "ann", "read"));
  ready();
  write(S + "/Team/new.txt", "mine");
  mkdir(S + "/Team/folder");
  ASSERT_TRUE(disk->edit(S + "/Team/notes.txt", [](MemDisk::Item& i) { i.readOnly = false; }));
  write(S + "/Team/notes.txt", "my notes");
  del(S + "/Team/plan.txt");
  EXPECT_EQ(settle(), "");
  EXPECT_THAT(http->changes(), IsEmpty());
  auto unsent = e->Unsent();
  EXPECT_EQ(unsent[S + "/Team/new.txt"], "папка только для чтения");
  EXPECT_EQ(unsent[S + "/Team/notes.txt"], "папка только для чтения");
  EXPECT_EQ(unsent.count(S + "/Team/folder"), 0u) << "a folder is left alone silently";
  EXPECT_TRUE(has(S + "/Team/plan.txt")) << "the deleted item is put back";
  EXPECT_EQ(*disk->read(S + "/Team/plan.txt"), "plan");
  EXPECT_TRUE(e->Allow(Departure::deleted(keyAt(S + "/Team/plan.txt"), S + "/Team/plan.txt")) == false);
  nothingLost();
}

TEST_F(PushTest, ManyDeletionsWaitForTheUser) {
  // 21 files are one more than the number that may go without a question; the next test shows that
  // 20 pass.
  for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("ann", base::Sprintf("docs/f%02d.txt", i), "x"));
  ready();
  struct row {
    const char* name;
    std::function<void()> remove;
  };
  std::vector<row> rows = {
      {"the folder removed", [&] { del(M + "/docs"); }},
      {"the folder emptied",
       [&] {
         for (int i = 1; i <= 21; i++) del(M + base::Sprintf("/docs/f%02d.txt", i));
       }},
  };
  // A "no" restores the files, so the second row starts again with all 21 in place.
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.remove();
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(trashed(), 0);
    EXPECT_EQ(serverFiles().size(), 21u);
    // The three parts are the paths to show, the number of files below them and the function that
    // takes the answer. One removed folder still counts as its 21 files.
    auto [names, files, answer] = e->Deletions();
    EXPECT_EQ(files, 21);
    EXPECT_FALSE(names.empty());
    answer(false);
    EXPECT_EQ(settle(), "");
    // Three top folders, "docs" and its 21 files make 25 items.
    EXPECT_EQ(disk->paths().size(), 3u + 1u + 21u) << "a no brings them back";
    EXPECT_EQ(trashed(), 0);
  }
  del(M + "/docs");
  EXPECT_EQ(settle(), "");
  std::get<2>(e->Deletions())(true);
  EXPECT_EQ(settle(), "");
  // The confirmed folder goes as a single request, not one for each file.
  EXPECT_EQ(trashed(), 1);
  EXPECT_THAT(serverFiles(), IsEmpty());
  EXPECT_FALSE(has(M + "/docs"));
  EXPECT_THAT(e->Unsent(), IsEmpty());
  nothingLost();
}

TEST_F(PushTest, AFileMovedThereIntoAFolderDeletedHereWaitsForTheAnswer) {
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    fresh();
    for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("ann", base::Sprintf("docs/f%02d.txt", i), "x"));
    ASSERT_FALSE(srv->Put("ann", "a.txt", "a"));
    ready();
    del(M + "/docs");
    ASSERT_FALSE(srv->Move("ann", "a.txt", "docs/a.txt"));
    for (int i = 0; i < 3; i++) {
      sync();
      clock += 1min;
    }
    EXPECT_EQ(std::get<1>(e->Deletions()), 21);
    EXPECT_TRUE(has(M + "/a.txt")) << "the file waits in its place";
    std::get<2>(e->Deletions())(yes);
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(trashed(), 0) << "the server's folder holds what was never here";
    EXPECT_FALSE(has(M + "/a.txt"));
    EXPECT_EQ(disk->read(M + "/docs/a.txt").value_or("<none>"), "a");
    EXPECT_EQ(serverFiles().size(), 22u);
  }
}

// The count of recent deletions outlives the engine: a restart starts no fresh count, also one that
// stops the pass right after the server took a deletion, before the pass saved it.
TEST_F(PushTest, TheDeletionGuardCountsTenMinutes) {
  auto stateFiles = [&] {
    std::map<fs::path, std::string> out;
    for (auto& f : fs::directory_iterator(dir))
      if (f.is_regular_file()) {
        std::ifstream in(f.path(), std::ios::binary);
        out[f.path()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    return out;
  };
  enum restart { none, afterThePass, beforeTheSave };
  for (restart r : {none, afterThePass, beforeTheSave}) {
    SCOPED_TRACE(r == none ? "one engine" : r == afterThePass ? "restarted after the pass" : "stopped before the save");
    fresh();
    for (int i = 1; i <= 20; i++) ASSERT_FALSE(srv->Put("ann", base::Sprintf("big/f%02d.txt", i), "x"));
    ASSERT_FALSE(srv->Put("ann", "one.txt", "1"));
    ASSERT_FALSE(srv->Put("ann", "two.txt", "2"));
    ready();
    std::map<fs::path, std::string> atTrash;
    http->answered = [&](const std::string& line) {
      if (line == "POST /api/trash") atTrash = stateFiles();
    };
    del(M + "/big");
    EXPECT_EQ(settle(), "");
    http->answered = nullptr;
    EXPECT_EQ(trashed(), 1) << "20 files go without a question";
    if (r != none) {
      e.reset();
      if (r == beforeTheSave) {
        for (auto& f : fs::directory_iterator(dir))
          if (f.is_regular_file()) fs::remove(f.path());
        for (auto& [p, data] : atTrash) std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
      }
      start();
    }
    del(M + "/one.txt");
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(trashed(), 1) << "1 + 20 within ten minutes asks";
    EXPECT_EQ(std::get<0>(e->Deletions()), std::vector<std::string>{M + "/one.txt"});
    std::get<2>(e->Deletions())(true);
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(trashed(), 2) << "a confirmed deletion goes";
    clock += 11min;
    del(M + "/two.txt");
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(trashed(), 3) << "ten minutes later the count starts again";
  }
}

TEST_F(PushTest, AFolderWhoseServerCopyHoldsUnseenContentIsNotDeleted) {
  ASSERT_FALSE(srv->Put("ann", "docs/seen.txt", "seen"));
  ASSERT_FALSE(srv->Put("ann", "docs/unseen.txt", "never placed here"));
  // The placeholder is never made, so the server's folder holds a file that this user has not seen
  // and cannot have meant to delete.
  disk->fail(Op::Create, base::New("no room for the placeholder"), M + "/docs/unseen.txt");
  // ready() would fail here, because it expects to settle without failures. sync() accepts a
  // failure counted in the report.
  start();
  sync();
  sync();
  ASSERT_FALSE(has(M + "/docs/unseen.txt"));
  del(M + "/docs");
  sync();
  EXPECT_EQ(trashed(), 0);
  disk->clearFaults();
  settle();
  EXPECT_EQ(trashed(), 0);
  // The deletion as a whole is undone: the file that was seen comes back too, since the folder
  // cannot be trashed with the other one in it.
  EXPECT_TRUE(has(M + "/docs/seen.txt"));
  EXPECT_TRUE(has(M + "/docs/unseen.txt"));
  EXPECT_EQ(serverFiles().size(), 2u);
}

// A pass that could not read the section's changes knows nothing of what another device put into
// the folder since: the folder's deletion waits for a pass that can tell.
TEST_F(PushTest, AFolderIsNotDeletedWhileItsSectionCannotBeRead) {
  ASSERT_FALSE(srv->Put("ann", "docs/seen.txt", "seen"));
  ready();
  ASSERT_FALSE(srv->Put("ann", "docs/new.txt", "another device's"));
  server::Fault f;
  f.path = "/api/sync/changes";
  f.status = 503;
  f.count = 1;
  srv->Inject(f);
  del(M + "/docs");
  auto rep = sync();
  EXPECT_EQ(rep.Failed, 1) << "the section's pull";
  EXPECT_EQ(trashed(), 0);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(trashed(), 0);
  EXPECT_TRUE(has(M + "/docs/seen.txt"));
  EXPECT_TRUE(has(M + "/docs/new.txt"));
  EXPECT_EQ(serverFiles().size(), 2u);
}

TEST_F(PushTest, TheFirstRunAsksAboutLocalFiles) {
  ASSERT_FALSE(srv->Put("ann", "docs/same.txt", "same"));
  start();
  sync();  // the first pass places what the server has
  write(M + "/docs/x.txt", "x");
  write(M + "/docs/y.txt", "y");
  write(M + "/docs/same.txt", "same");
  auto r = sync();
  EXPECT_FALSE(r.Waiting);
  auto [paths, answer] = e->FirstFiles();
  EXPECT_THAT(paths, ElementsAre(M + "/docs/x.txt", M + "/docs/y.txt"));
  EXPECT_EQ(e->Unsent()[M + "/docs/x.txt"], "ждёт вашего решения");
  EXPECT_TRUE(disk->item(M + "/docs/same.txt")->inSync) << "a file the server has is adopted";
  EXPECT_FALSE(e->Due()) << "nothing moves while the question is open";
  sync();
  EXPECT_THAT(http->changes(), IsEmpty());

  answer(false);
  EXPECT_EQ(e->Kept(), 2);
  settle();
  EXPECT_THAT(http->changes(), IsEmpty());
  EXPECT_EQ(e->Unsent()[M + "/docs/y.txt"], "оставлен только на этом компьютере");
  nothingLost();

  e->SendKept();
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(e->Kept(), 0);
  EXPECT_EQ(onServer(M + "/docs/x.txt"), hashOf("x"));
  EXPECT_EQ(onServer(M + "/docs/y.txt"), hashOf("y"));
  EXPECT_THAT(e->Unsent(), IsEmpty());
  nothingLost();
}

// Files kept here are local changes like any other: the server's changes wait for them, so that no
// kept version is moved off its path and left there unmarked.
TEST_F(PushTest, KeptFilesAreLeftAloneUntilTheyAreSent) {
  ASSERT_FALSE(srv->Put("ann", "docs/f7.txt", "7"));
  ASSERT_FALSE(srv->Put("ann", "docs/f14.txt", "14"));
  start();
  sync();
  rename(M + "/docs/f7.txt", M + "/docs/a.txt");
  write(M + "/docs/a.txt", "mine at a");
  write(M + "/docs/f14.txt", "mine at f14");
  ASSERT_FALSE(srv->Move("ann", "docs/f14.txt", "docs/a.txt"));
  sync();
  auto [paths, answer] = e->FirstFiles();
  ASSERT_THAT(paths, ElementsAre(M + "/docs/a.txt", M + "/docs/f14.txt"));
  answer(false);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(sync().Failed, 0);
    clock += 1min;
  }
  EXPECT_THAT(http->changes(), IsEmpty());
  EXPECT_EQ(*disk->read(M + "/docs/a.txt"), "mine at a");
  EXPECT_EQ(*disk->read(M + "/docs/f14.txt"), "mine at f14");
  nothingLost();
  e->SendKept();
  EXPECT_EQ(settle(), "");
  EXPECT_THAT(e->Unsent(), IsEmpty());
  nothingLost();
}

// A folder that holds a kept file and that the server deleted stays; a new server folder of its
// name waits for it rather than pushing it, and the kept file, aside to a temporary name.
TEST_F(PushTest, AFolderHoldingAKeptFileGivesItsPathUpToNoOtherItem) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
  start();
  sync();
  write(M + "/docs/a.txt", "mine");
  sync();
  ASSERT_THAT(e->FirstFiles().first, ElementsAre(M + "/docs/a.txt"));
  e->FirstFiles().second(false);
  ASSERT_FALSE(srv->Remove("ann", "docs"));
  ASSERT_FALSE(srv->Mkdir("ann", "docs"));
  ASSERT_FALSE(srv->Put("ann", "docs/c.txt", "c"));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(sync().Failed, 0);
    clock += 1min;
  }
  EXPECT_EQ(*disk->read(M + "/docs/a.txt"), "mine");
  EXPECT_EQ(e->Unsent()[M + "/docs/a.txt"], "оставлен только на этом компьютере");
  e->SendKept();
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/docs/a.txt"), hashOf("mine"));
  EXPECT_EQ(onServer(M + "/docs/c.txt"), hashOf("c"));
  EXPECT_THAT(e->Unsent(), IsEmpty());
  nothingLost();
}

// A kept mark belongs to its path: a kept file that the user moves is sent from its new place as
// any moved file, and its old place, where nothing stands any more, is not listed as kept.
TEST_F(PushTest, AKeptFileMovedAwayLeavesNoMarkBehind) {
  struct row {
    const char* name;
    std::string from, to;  // renamed by the user, below my files
    std::string file;      // where the kept file is then
    bool refused;          // the first rename request fails, so the move waits for a later pass
  };
  std::vector<row> rows = {
      {"the file", "docs/a.txt", "docs/b.txt", "docs/b.txt", true},
      {"its folder", "docs", "papers", "papers/a.txt", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "server's"));
    start();
    sync();
    write(M + "/docs/a.txt", "mine");
    sync();
    e->FirstFiles().second(false);
    sync();
    ASSERT_EQ(e->Unsent()[M + "/docs/a.txt"], "оставлен только на этом компьютере");
    if (r.refused) {
      server::Fault f;
      f.path = "/api/rename";
      f.status = 503;
      srv->Inject(f);
    }
    rename(M + "/" + r.from, M + "/" + r.to);
    EXPECT_EQ(sync().Failed, r.refused ? 1 : 0);
    settle();
    EXPECT_THAT(e->Unsent(), IsEmpty());
    EXPECT_EQ(e->Kept(), 0);
    EXPECT_EQ(onServer(M + "/" + r.file), hashOf("mine"));
    EXPECT_EQ(serverFiles().size(), 1u);
    nothingLost();
    versions.clear();
  }
}

// A placeholder that the user renames and edits on the first run, keeps on this computer, then
// deletes: its old place, which waited for the kept file, is a deletion then.
TEST_F(PushTest, AKeptFileThatLeftItsPlaceAndIsDeletedDeletesThatPlace) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "server's"));
  start();
  sync();
  rename(M + "/docs/a.txt", M + "/docs/b.txt");
  write(M + "/docs/b.txt", "mine");
  sync();
  e->FirstFiles().second(false);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/docs/a.txt"), hashOf("server's")) << "nothing goes while the file is kept";
  del(M + "/docs/b.txt");
  forgo("mine");
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(trashed(), 1);
  EXPECT_THAT(serverFiles(), IsEmpty());
  EXPECT_FALSE(has(M + "/docs/a.txt"));
  EXPECT_THAT(e->Unsent(), IsEmpty());
}

// A folder moved away and back, which lost a file while it was away: the file's deletion is
// noticed, although the folder stands where it was.
TEST_F(PushTest, AFolderMovedAwayAndBackLosesTheFileDeletedMeanwhile) {
  ASSERT_FALSE(srv->Put("ann", "old/c.txt", "c"));
  ASSERT_FALSE(srv->Put("ann", "old/d.txt", "d"));
  ready();
  rename(M + "/old", M + "/music");
  del(M + "/music/c.txt");
  rename(M + "/music", M + "/old");
  EXPECT_EQ(settle(), "");
  EXPECT_THAT(http->changes(), ElementsAre("POST /api/trash"));
  EXPECT_THAT(serverFiles(), ElementsAre(::testing::Pair(M + "/old/d.txt", hashOf("d"))));
}

// A folder renamed, a new folder under its old name, and a file moved back into it: the file stands
// at its own path again, but in another folder, so it is moved on the server too, never trashed
// with its old folder's place: also when the folder's rename must wait for a retry. Whether the
// other device deleted the file meanwhile or not, the folder ends as the server does.
TEST_F(PushTest, AFileMovedBackToItsPathInAnotherFolderIsMovedThere) {
  struct row {
    const char* name;
    bool goneThere, renameRefused;
  };
  for (auto r : {row{"on the server", false, false}, row{"deleted on the server", true, false},
                 row{"the folder's rename refused once", false, true}}) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "jobs/notes.md", "n"));
    ready();
    std::string key = keyAt(M + "/jobs/notes.md");
    rename(M + "/jobs", M + "/photos");
    mkdir(M + "/jobs");
    rename(M + "/photos/notes.md", M + "/jobs/notes.md");
    if (r.goneThere) {
      ASSERT_FALSE(srv->Remove("ann", "jobs/notes.md"));
    }
    if (r.renameRefused) {
      server::Fault f;
      f.path = "/api/rename";
      f.status = 429;
      srv->Inject(f);
    }
    std::string failed = settle();
    if (!r.renameRefused) {
      EXPECT_EQ(failed, "");
    }
    EXPECT_EQ(trashed(), 0);
    if (r.goneThere) {
      EXPECT_THAT(serverFiles(), IsEmpty());
      EXPECT_FALSE(has(M + "/jobs/notes.md"));
    } else {
      EXPECT_THAT(serverFiles(), ElementsAre(::testing::Pair(M + "/jobs/notes.md", hashOf("n"))));
      EXPECT_EQ(keyAt(M + "/jobs/notes.md"), key);
    }
    EXPECT_TRUE(has(M + "/photos"));
    EXPECT_THAT(e->Unsent(), IsEmpty());
  }
}

// A folder deleted on the server stays here while it holds a file kept on this computer: it is the
// user's own folder from then on, and goes back to the server although nothing in it is sent.
TEST_F(PushTest, AFolderLeftHereForAKeptFileGoesBackToTheServer) {
  ASSERT_FALSE(srv->Put("ann", "jobs/a.txt", "server's"));
  start();
  sync();
  write(M + "/jobs/b.txt", "mine");
  sync();
  e->FirstFiles().second(false);
  http->clear();
  ASSERT_FALSE(srv->Remove("ann", "jobs"));
  EXPECT_EQ(settle(), "");
  EXPECT_FALSE(has(M + "/jobs/a.txt"));
  EXPECT_EQ(e->Kept(), 1);
  EXPECT_THAT(http->changes(), ElementsAre("POST /api/mkdir"));
  EXPECT_TRUE(disk->item(M + "/jobs")->ours);

  del(M + "/jobs/b.txt");
  forgo("mine");
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(e->Kept(), 0);
  auto roots = api->Roots(base::Context());
  ASSERT_TRUE(roots);
  auto mine = std::find_if(roots->begin(), roots->end(), [&](const Root& r) { return r.Name == M; });
  ASSERT_NE(mine, roots->end());
  auto top = api->List(base::Context(), *mine, "");
  ASSERT_TRUE(top);
  EXPECT_TRUE(std::any_of(top->begin(), top->end(), [](const Change& c) { return c.Dir && c.Name == "jobs"; }));
  nothingLost();
}

// A folder deleted here after a file kept on this computer was moved out of it: its deletion waits
// for the move, which waits for the user, and goes once the kept file is sent.
TEST_F(PushTest, AFolderDeletedAfterAKeptFileLeftItGoesWithTheFilesMove) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "server's"));
  ASSERT_FALSE(srv->Put("ann", "docs/b.txt", "b"));
  start();
  sync();
  rename(M + "/docs/a.txt", M + "/a.txt");
  write(M + "/a.txt", "mine");
  del(M + "/docs");
  sync();
  e->FirstFiles().second(false);
  settle();
  EXPECT_EQ(trashed(), 0) << "the folder waits for the file's move";
  EXPECT_EQ(e->Kept(), 1);
  e->SendKept();
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/a.txt"), hashOf("mine"));
  EXPECT_EQ(trashed(), 1);
  EXPECT_EQ(serverFiles().size(), 1u);
  EXPECT_FALSE(has(M + "/docs"));
  nothingLost();
}

// The same, when the server renamed the file in the folder meanwhile, and another device has taken
// the kept file's name: the kept version goes out under a conflict name, and then the folder's
// deletion is seen. Its server copy holds a file never placed here, so the folder comes back.
TEST_F(PushTest, AFolderDeletedAfterAKeptFileLeftItIsSeenWhenTheFileTakesAConflictName) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "server's"));
  ASSERT_FALSE(srv->Put("ann", "docs/b.txt", "b"));
  start();
  sync();
  rename(M + "/docs/a.txt", M + "/a.txt");
  write(M + "/a.txt", "mine");
  ASSERT_FALSE(srv->Move("ann", "docs/a.txt", "docs/notes.md"));
  del(M + "/docs");
  sync();
  e->FirstFiles().second(false);
  sync();
  sync();
  ASSERT_EQ(trashed(), 0);
  ASSERT_FALSE(srv->Put("ann", "a.txt", "another device's"));
  e->SendKept();
  settle();  // the server's notes.md has no folder here until the folder comes back
  EXPECT_EQ(onServer(M + "/a (DESKTOP-7).txt"), hashOf("mine"));
  EXPECT_EQ(trashed(), 0);
  EXPECT_TRUE(has(M + "/docs/notes.md"));
  EXPECT_TRUE(has(M + "/docs/b.txt"));
  EXPECT_EQ(settle(), "");
  nothingLost();
}

// A file moved out of a folder, whose move the server refused for now (its retry waits); the folder
// is then deleted here, and a new file may take its name. The folder's server copy waits for the
// move: trashed first, or to free its name, it would take the file along.
TEST_F(PushTest, AFolderDeletedAfterAFileLeftItWaitsForTheRefusedMove) {
  for (bool retaken : {false, true}) {
    SCOPED_TRACE(retaken ? "a file takes its name" : "the folder alone");
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
    ASSERT_FALSE(srv->Put("ann", "docs/b.txt", "b"));
    ready();
    write(M + "/docs/a.txt", "mine");
    EXPECT_EQ(settle(), "");
    server::Fault f;
    f.path = "/api/rename";
    f.status = 429;
    srv->Inject(f);
    rename(M + "/docs/a.txt", M + "/a.txt");
    EXPECT_EQ(sync().Failed, 1);
    del(M + "/docs");
    if (retaken) write(M + "/docs", "a file of its name");
    sync();
    EXPECT_EQ(onServer(M + "/docs/a.txt"), hashOf("mine")) << "the folder waits for the move";
    clock += 1h;
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(onServer(M + "/a.txt"), hashOf("mine"));
    EXPECT_EQ(onServer(M + "/docs"), retaken ? hashOf("a file of its name") : "<none>");
    sameTree();
    nothingLost();
  }
}

// The server's copy of a folder deleted here changed before the user's yes: it comes back, the
// files that waited in the deleted folder are no longer listed, and the yes is spent.
TEST_F(PushTest, AYesToADeletionThatCannotGoIsSpent) {
  for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("ann", base::Sprintf("docs/f%02d.txt", i), "x"));
  ready();
  server::Fault f;
  f.path = "/api/upload";
  f.status = 507;
  srv->Inject(f);
  write(M + "/docs/f01.txt", "mine");
  sync();
  ASSERT_EQ(e->Unsent()[M + "/docs/f01.txt"], "на сервере не хватает места");
  del(M + "/docs");
  forgo("mine");
  settle();
  ASSERT_EQ(std::get<1>(e->Deletions()), 21);
  ASSERT_FALSE(srv->Put("ann", "docs/f02.txt", "another device's"));
  std::get<2>(e->Deletions())(true);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(trashed(), 0);
  EXPECT_EQ(disk->item(M + "/docs/f02.txt")->size, int64_t(std::string("another device's").size()));
  EXPECT_THAT(e->Unsent(), IsEmpty());

  del(M + "/docs");
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(trashed(), 0) << "the guard asks again";
  EXPECT_EQ(std::get<1>(e->Deletions()), 21);
  nothingLost();
}

// Files deleted here wait for the user while another device edits one of them: the apply puts the
// new version back, and the no to the rest keeps its record, so that a deletion on the server then
// removes it here too.
TEST_F(PushTest, AFilePutBackWhileItsDeletionWaitsFollowsTheServerAfterANo) {
  for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("ann", base::Sprintf("docs/f%02d.txt", i), "x"));
  ready();
  for (int i = 1; i <= 21; i++) del(M + base::Sprintf("/docs/f%02d.txt", i));
  settle();
  ASSERT_EQ(std::get<1>(e->Deletions()), 21);
  ASSERT_FALSE(srv->Put("ann", "docs/f01.txt", "another device's"));
  settle();
  ASSERT_TRUE(has(M + "/docs/f01.txt"));
  std::get<2>(e->Deletions())(false);
  ASSERT_FALSE(srv->Remove("ann", "docs/f01.txt"));
  EXPECT_EQ(settle(), "");
  EXPECT_FALSE(has(M + "/docs/f01.txt"));
  EXPECT_EQ(trashed(), 0);
  sameTree();
}

// A folder deleted here waits for the user while another device moves it on the server: the folder
// comes back at its new place and the question settles without a deletion. A file that had failed
// to go from the deleted folder, and one kept on this computer there and then sent after all, are
// listed nowhere after that.
TEST_F(PushTest, AFileGoneWithAFolderThatWaitsForTheUserIsNoLongerListed) {
  struct row {
    const char* name;
    std::function<void()> mark;  // leaves docs/f01.txt listed as not sent
    bool yes;
  };
  // An upload cut off ends the push with the file due at once, as a kept file sent after all is.
  auto cut = [&] {
    server::Fault f;
    f.path = "/api/upload";
    f.close_after = 2;
    srv->Inject(f);
    write(M + "/docs/f01.txt", "mine");
    sync();
  };
  std::vector<row> rows = {
      {"an upload cut off, yes", cut, true},
      {"an upload cut off, no", cut, false},
      {"kept, then sent after all",
       [&] {
         write(M + "/docs/f01.txt", "mine");
         EngineSeam::withState(*e, [&](state& st) { return st.Keep[M + "/docs/f01.txt"] = true; });
         sync();
         EXPECT_EQ(e->Unsent()[M + "/docs/f01.txt"], "оставлен только на этом компьютере");
         e->SendKept();
       },
       true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("ann", base::Sprintf("docs/f%02d.txt", i), "x"));
    ready();
    r.mark();
    ASSERT_THAT(e->Unsent(), Contains(::testing::Key(M + "/docs/f01.txt")));
    del(M + "/docs");
    forgo("mine");
    ASSERT_FALSE(srv->Move("ann", "docs", "old"));
    sync();
    ASSERT_EQ(std::get<1>(e->Deletions()), 21);
    std::get<2>(e->Deletions())(r.yes);
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(trashed(), 0);
    EXPECT_TRUE(has(M + "/old/f01.txt"));
    EXPECT_THAT(e->Unsent(), IsEmpty());
    nothingLost();
  }
}

TEST_F(PushTest, ARefusedTokenEndsThePushAndKeepsTheRest) {
  ASSERT_FALSE(srv->Mkdir("ann", "docs"));
  ready();
  write(M + "/docs/a.txt", "a");
  write(M + "/docs/b.txt", "b");
  server::Fault f;
  f.path = "/api/upload";
  f.status = 401;
  srv->Inject(f);
  // Sync is called directly because the rig's sync() treats a returned error as a test failure.
  auto [r, err] = e->Sync(base::Context());
  auto* se = base::As<StatusError>(err);
  ASSERT_TRUE(se) << err.Message();
  EXPECT_EQ(se->Code, 401);
  // The refusal concerns the account and not the file, so "b.txt" is not tried. Both paths stay
  // due and neither is lost from the queue.
  EXPECT_THAT(http->changes(), ElementsAre("POST /api/upload"));
  EXPECT_THAT(e->Unsent(), Contains(::testing::Key(M + "/docs/a.txt")));
  EXPECT_THAT(EngineSeam::due(*e, false), ElementsAre(M + "/docs/a.txt", M + "/docs/b.txt"));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(serverFiles().size(), 2u);
  nothingLost();
}

TEST_F(PushTest, FailedSendsBackOffByTheClock) {
  quiet = 4s;
  struct row {
    const char* name;
    std::function<void()> fault;
    std::vector<std::chrono::seconds> delays;  // after the first, second, ... failure
    std::vector<std::string> texts;            // the status text after each
    std::vector<bool> counted;                 // counted in the report as a failure
  };
  auto status = [&](int code) {
    return [this, code] {
      server::Fault f;
      f.path = "/api/upload";
      f.status = code;
      f.count = 100;
      srv->Inject(f);
    };
  };
  const std::string other = "сервер ответил 500: injected fault";
  const std::string next = "отправится при следующей проверке";
  const std::string busy = "файл занят другой программой";
  std::vector<row> rows = {
      {"507", status(507), {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s}, {"на сервере не хватает места"}, {true}},
      {"423", status(423), {60s, 120s}, {"файл открыт в редакторе на сервере"}, {true}},
      {"403", status(403), {60s, 120s}, {"нет права записи"}, {true}},
      {"500", status(500), {60s, 120s, 240s}, {other}, {true}},
      {"400", status(400), {4s, 4s, 4s, 480s}, {next, next, next, "сервер ответил 400: injected fault"},
       {false, false, false, true}},
      {"in use", [this] { disk->fail(Op::Open, ErrInUse, M + "/docs/a.txt"); }, {30s, 60s, 120s, 120s}, {busy},
       {false}},
      {"another version", status(412), {4s, 4s, 4s, 16s, 20s}, {next}, {false}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "old"));
    ready();
    write(M + "/docs/a.txt", "new");
    clock += 5s;  // past the quiet period
    r.fault();
    for (size_t i = 0; i < r.delays.size(); i++) {
      SCOPED_TRACE(i + 1);
      auto start = clock;
      auto rep = sync();
      auto tries = EngineSeam::withLoc(*e, [&](tracker& t) { return t.later[M + "/docs/a.txt"].tries; });
      auto at = EngineSeam::withLoc(*e, [&](tracker& t) { return t.later[M + "/docs/a.txt"].at; });
      EXPECT_EQ(tries, int(i + 1));
      EXPECT_EQ(at - start, r.delays[i]);
      EXPECT_EQ(e->Unsent()[M + "/docs/a.txt"], r.texts[std::min(i, r.texts.size() - 1)]);
      EXPECT_EQ(rep.Failed, r.counted[std::min(i, r.counted.size() - 1)] ? 1 : 0);
      clock = at - 1s;
      EXPECT_THAT(EngineSeam::due(*e, false), Not(Contains(M + "/docs/a.txt")));
      clock = at;
      EXPECT_THAT(EngineSeam::due(*e, false), Contains(M + "/docs/a.txt"));
    }
    srv->ClearFaults();
    disk->clearFaults();
    EXPECT_EQ(settle(), "");
    EXPECT_THAT(e->Unsent(), IsEmpty());
    nothingLost();
    versions.clear();
  }
}

TEST_F(PushTest, AnUnreachableServerEndsThePushWithoutABackOff) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "old"));
  ready();
  write(M + "/docs/a.txt", "new");
  server::Fault f;
  f.path = "/api/upload";
  // The connection is cut with no answer, so there is no status that could say something about the
  // file.
  f.close_after = 0;
  srv->Inject(f);
  auto r = sync();
  EXPECT_EQ(r.Failed, 1);
  EXPECT_THAT(r.Err.Message(), ::testing::StartsWith("отправка: "));
  // Looked up with count, because a subscript would create the very entry that must not exist. The
  // server was at fault and not the file, so the file is due again at once.
  EXPECT_EQ(EngineSeam::withLoc(*e, [&](tracker& t) { return t.later.count(M + "/docs/a.txt"); }), 0u);
  EXPECT_THAT(EngineSeam::due(*e, false), Contains(M + "/docs/a.txt"));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/docs/a.txt"), hashOf("new"));
  nothingLost();
}

// An upload cut in the middle, then a new engine over the saved state: the session is taken up
// where it stood only while the file is the one whose first bytes the server holds; a file changed
// meanwhile, even with its size and time put back, is sent whole and never joined to those bytes.
TEST_F(PushTest, ACutUploadResumesAfterARestartOnlyForTheSameContent) {
  const int64_t size = 20 << 20;
  std::string big(size_t(size), '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 % 251);
  std::string edited = big;
  edited[10] ^= 1;  // in the part the server already holds
  struct row {
    const char* name;
    bool edit;
    bool sameTime;  // the edit keeps the file's modification time
  } rows[] = {{"unchanged", false, false}, {"edited", true, false}, {"edited, time put back", true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Mkdir("ann", "docs"));
    ready();
    const std::string p = M + "/docs/big.bin";
    std::atomic<bool> cut = false;
    http->answered = [&](const std::string& line) {
      if (line == "POST /api/upload" && !cut.exchange(true)) {
        // The first chunk is stored; the second is cut every time it is tried.
        server::Fault f;
        f.path = "/api/upload";
        f.method = "POST";
        f.count = errorRetries + 1;
        f.close_after = 1000;
        srv->Inject(f);
      }
    };
    write(p, big);
    auto rep = sync();
    http->answered = nullptr;
    EXPECT_EQ(rep.Failed, 1);
    EXPECT_EQ(onServer(p), "<none>");
    EXPECT_THAT(e->Unsent(), Contains(::testing::Key(p)));
    nothingLost();

    std::string want = big;
    if (r.edit) {
      int64_t mtime = disk->item(p)->mtime;
      ASSERT_FALSE(disk->write(p, edited, r.sameTime ? mtime : 0));
      ASSERT_EQ(disk->item(p)->mtime == mtime, r.sameTime);
      forgo(big);
      versions.push_back(edited);
      want = edited;
    }
    start();  // a new engine over the saved state
    e->Touch({p});
    http->clear();
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(onServer(p), hashOf(want));
    if (r.edit) {
      EXPECT_EQ(http->bytes("POST /api/upload"), size) << "sent whole";
    } else {
      EXPECT_LE(http->bytes("POST /api/upload"), size - chunkSize) << "the stored chunk is not sent again";
      EXPECT_GT(http->bytes("POST /api/upload"), 0);
    }
    EXPECT_TRUE(disk->item(p)->inSync);
    EngineSeam::withState(*e, [](state& st) { EXPECT_THAT(st.Ups, IsEmpty()) << "the finished session is forgotten"; });
    nothingLost();
    versions.clear();
  }
}

// A pass that stops after any of its Disk calls, as a crash would, before its save: the next
// engine over the state from before finds items where the stopped apply left them, and must not
// take them for the user's deletions or new files.
TEST_F(PushTest, AnApplyStoppedHalfwayNeverBecomesAServerChange) {
  std::optional<int> total;
  for (int n = -1; !total || n < *total; n++) {
    SCOPED_TRACE("stopped after " + std::to_string(n) + " Disk calls");
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
    ASSERT_FALSE(srv->Put("ann", "docs/b.txt", "b"));
    ASSERT_FALSE(srv->Put("ann", "old/x.txt", "x"));
    ASSERT_FALSE(srv->Put("ann", "top.txt", "t"));
    ready();
    for (auto& p : disk->paths()) {
      if (!disk->item(p)->dir) {
        ASSERT_TRUE(disk->read(p));
      }
    }
    auto before = stateFiles();
    // Another device swaps two names, renames a folder and deletes another.
    ASSERT_FALSE(srv->Move("ann", "docs/a.txt", "docs/t"));
    ASSERT_FALSE(srv->Move("ann", "docs/b.txt", "docs/a.txt"));
    ASSERT_FALSE(srv->Move("ann", "docs/t", "docs/b.txt"));
    ASSERT_FALSE(srv->Move("ann", "docs", "papers"));
    ASSERT_FALSE(srv->Remove("ann", "old"));
    auto want = serverFiles();
    disk->resetCalls();
    if (n >= 0) disk->stopAfter(n);
    (void)e->Sync(base::Context());
    if (!total) total = disk->calls();
    e.reset();
    disk->stopAfter(std::nullopt);
    if (n >= 0) restore(before);
    http->clear();
    start();
    EXPECT_EQ(settle(), "");
    EXPECT_THAT(http->changes(), IsEmpty()) << "nothing of this computer's was there to send";
    EXPECT_EQ(serverFiles(), want);
    EXPECT_EQ(*disk->read(M + "/papers/a.txt"), "b");
    EXPECT_EQ(*disk->read(M + "/papers/b.txt"), "a");
    EXPECT_FALSE(has(M + "/old"));
  }
  EXPECT_GT(total.value_or(0), 4) << "the changes cost several Disk calls";
}

// A file sent and adopted by a pass that stopped before its save is a placeholder the records do
// not know. Wherever it stands when the next engine looks, and whatever the server did with it
// meanwhile, the folder ends with it once, and it is not sent again.
TEST_F(PushTest, AFileSentBeforeACrashIsTakenUpWhereverItStands) {
  struct row {
    const char* name;
    std::function<void()> meanwhile;  // after the crash, before the next engine's first pass
    int64_t trashed;
  };
  std::vector<row> rows = {
      {"it stays", [] {}, 0},
      {"another device renames it", [&] { ASSERT_FALSE(srv->Move("ann", "new.txt", "docs/renamed.txt")); }, 0},
      {"the user renames it", [&] { rename(M + "/new.txt", M + "/docs/mine.txt"); }, 0},
      {"the user puts it in the place of a file deleted here",
       [&] {
         del(M + "/old.txt");
         rename(M + "/new.txt", M + "/old.txt");
       },
       1},
      {"the same, and the first pull after the crash fails",
       [&] {
         del(M + "/old.txt");
         rename(M + "/new.txt", M + "/old.txt");
         server::Fault f;
         f.path = "/api/sync/changes";
         f.status = 500;
         srv->Inject(f);
       },
       1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "old.txt", "old"));
    ASSERT_FALSE(srv->Mkdir("ann", "docs"));
    ready();
    auto before = stateFiles();
    write(M + "/new.txt", "mine");
    sync();
    ASSERT_EQ(srv->Hits("POST", "/api/upload"), 1);
    ASSERT_TRUE(disk->item(M + "/new.txt")->inSync) << "sent and adopted";
    e.reset();
    restore(before);
    start();
    r.meanwhile();
    settle();  // reports the failed pull, where a row makes one
    EXPECT_EQ(settle(), "");
    sameTree();
    EXPECT_EQ(srv->Hits("POST", "/api/upload"), 1) << "not sent again";
    EXPECT_EQ(trashed(), r.trashed);
    EXPECT_THAT(e->Unsent(), IsEmpty());
    nothingLost();
    versions.clear();
  }
}

// A file the server moved into a folder that is gone here while its deletion waits for the user:
// the file stays where it is, on record, and goes into the folder once a no brings it back.
TEST_F(PushTest, AFileMovedIntoAFolderGoneHereWaitsForTheFolder) {
  for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("ann", base::Sprintf("docs/f%02d.txt", i), "x"));
  ASSERT_FALSE(srv->Put("ann", "a.txt", "a"));
  ready();
  const std::string key = keyAt(M + "/a.txt");
  del(M + "/docs");
  ASSERT_FALSE(srv->Move("ann", "a.txt", "docs/a.txt"));
  for (int i = 0; i < 2; i++) {
    sync();
    clock += 1min;
  }
  EXPECT_EQ(keyAt(M + "/a.txt"), key);
  EXPECT_EQ(e->At(M + "/a.txt"), key) << "still on record where it stands";
  auto [names, files, answer] = e->Deletions();
  ASSERT_EQ(files, 21);
  answer(false);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(keyAt(M + "/docs/a.txt"), key);
  EXPECT_FALSE(has(M + "/a.txt"));
  sameTree();
  EXPECT_EQ(trashed(), 0);
}

// A move the server refused leaves the item at its new place with a retry; deleted there before
// the retry, it is a deletion of the item, which reaches the server once its old place is due.
TEST_F(PushTest, AnItemDeletedAfterItsMoveFailedIsDeletedOnTheServer) {
  struct row {
    const char* name;
    std::string from, to;
  };
  std::vector<row> rows = {{"a file", "docs/a.txt", "docs/b.txt"}, {"a folder", "docs", "papers"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
    ASSERT_FALSE(srv->Put("ann", "top.txt", "t"));
    ready();
    server::Fault f;
    f.path = "/api/rename";
    f.status = 507;
    srv->Inject(f);
    rename(M + "/" + r.from, M + "/" + r.to);
    EXPECT_EQ(sync().Failed, 1);
    del(M + "/" + r.to);
    forgo("a");
    for (int i = 0; i < 3; i++) {
      sync();
      clock += 1h;
    }
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(trashed(), 1);
    EXPECT_EQ(onServer(M + "/docs/a.txt"), "<none>");
    EXPECT_FALSE(e->At(M + "/" + r.from)) << "no record of what is gone";
    sameTree();
    nothingLost();
  }
}

// The faults that made other clients delete their users' files: none of them may reach the
// server's trash.
TEST_F(PushTest, AFolderFaultNeverBecomesAServerDeletion) {
  struct row {
    const char* name;
    std::function<void()> fault;
  };
  auto err = base::New("the disk did not answer");
  std::vector<row> rows = {
      {"placeholder not created",
       [&] {
         ASSERT_FALSE(srv->Put("ann", "docs/c.txt", "c"));
         disk->fail(Op::Create, err, M + "/docs/c.txt");
       }},
      {"placeholder not updated",
       [&] {
         ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a2"));
         disk->fail(Op::Update, err);
       }},
      {"deleted file not readable",
       [&] {
         ASSERT_FALSE(disk->del(M + "/docs/a.txt"));
         disk->fail(Op::Stat, err, M + "/docs/a.txt");
       }},
      {"deleted file, folder not readable",
       [&] {
         ASSERT_FALSE(disk->del(M + "/docs/a.txt"));
         disk->fail(Op::Stat, err, M + "/docs");
       }},
      {"folder not listable", [&] { disk->fail(Op::List, err); }},
      {"sync folder not readable", [&] {
         ASSERT_FALSE(disk->del(M + "/docs/a.txt"));
         disk->fail(Op::Stat, err, "");
       }}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "a"));
    ASSERT_FALSE(srv->Put("ann", "docs/b.txt", "b"));
    ready();
    r.fault();
    for (int i = 0; i < 3; i++) {
      e->TouchAll();
      e->Touch({M + "/docs", M + "/docs/a.txt", M + "/docs/b.txt", M + "/docs/c.txt"});
      sync();
      clock += 2h;
    }
    EXPECT_EQ(trashed(), 0);
    EXPECT_EQ(serverFiles().count(M + "/docs/a.txt"), 1u);
    EXPECT_EQ(serverFiles().count(M + "/docs/b.txt"), 1u);
    EXPECT_THAT(http->unguarded(), IsEmpty());
  }
}

}  // namespace
}  // namespace klq::dc::testing
