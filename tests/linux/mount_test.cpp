// The engine's stories over a real mount: what programs see and do in the folder reaches the
// server, and the server's files appear as placeholders that fetch their content when read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "rig.h"
#include "support/eventually.h"

// libfuse 3.14's multi-threaded loop with a descriptor per worker leaks a worker's channel now and
// then when idle workers end (only libfuse's own frames are in the report): not ours to fix here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace klq::linux::testing {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 4096) % 26);
  return s;
}

class MountTest : public MountRig {
 protected:
  // A reader gets the last bytes from memory a moment before the cache file is complete: the state
  // once that fetch has ended.
  std::string afterFetch(const std::string& rel) {
    (void)klq::testing::eventually([&] { return state(rel).find("fetching") == std::string::npos; });
    return state(rel);
  }
};

TEST_F(MountTest, PlaceholdersAreListedWithTheirSizesAndFetchedOnceWhenRead) {
  const std::string big = pattern(3 << 20);
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "hello"));
  ASSERT_FALSE(srv->Put("ann", "docs/big.bin", big));
  ready();
  EXPECT_EQ(out("ls " + q(M + "/docs")), "a.txt\nbig.bin\n");
  struct stat st {};
  ASSERT_EQ(::stat((mnt + "/" + M + "/docs/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t(big.size()));
  EXPECT_EQ(state(M + "/docs/big.bin"), "in-sync online");
  EXPECT_EQ(downloads(), 0) << "listing fetches nothing";

  // A part is there as soon as it has arrived; the whole file once read to its end.
  EXPECT_EQ(out("head -c 5 " + q(M + "/docs/big.bin")), big.substr(0, 5));
  EXPECT_EQ(out("cat " + q(M + "/docs/big.bin")), big);
  EXPECT_EQ(out("cat " + q(M + "/docs/a.txt")), "hello");
  EXPECT_EQ(afterFetch(M + "/docs/big.bin"), "in-sync here");
  int64_t fetched = downloads();
  EXPECT_EQ(out("cat " + q(M + "/docs/big.bin")), big);
  EXPECT_EQ(downloads(), fetched) << "content that is here is read from the cache folder";

  // A new version on the server drops the content; the next read fetches it.
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "hello again"));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(state(M + "/docs/a.txt"), "in-sync online");
  EXPECT_EQ(out("cat " + q(M + "/docs/a.txt")), "hello again");
  EXPECT_THAT(e->Unsent(), ::testing::IsEmpty());
}

// A file opened for the first time streams in through reads that bypass the kernel's cache; a
// program that maps it instead (as a loader does) still gets the server's bytes.
TEST_F(MountTest, AFileMappedOnItsFirstOpenGivesTheServersBytes) {
  const std::string big = pattern(3 << 20);
  for (int flags : {MAP_SHARED, MAP_PRIVATE}) {
    SCOPED_TRACE(flags == MAP_SHARED ? "shared" : "private");
    std::string name = flags == MAP_SHARED ? "shared.bin" : "private.bin";
    ASSERT_FALSE(srv->Put("ann", "docs/" + name, big));
  }
  ready();
  for (int flags : {MAP_SHARED, MAP_PRIVATE}) {
    std::string name = flags == MAP_SHARED ? "shared.bin" : "private.bin";
    SCOPED_TRACE(name);
    int fd = ::open((mnt + "/" + M + "/docs/" + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* at = ::mmap(nullptr, big.size(), PROT_READ, flags, fd, 0);
    int err = errno;
    ::close(fd);  // before any failure: a file left open in the mount would hold up its end
    ASSERT_NE(at, MAP_FAILED) << std::strerror(err);
    EXPECT_EQ(std::string_view(static_cast<const char*>(at), big.size()), big);
    ::munmap(at, big.size());
  }
}

TEST_F(MountTest, ProgramsChangesReachTheServerAsOneRequestEach) {
  ASSERT_FALSE(srv->Put("ann", "docs/a.txt", "old"));
  ready();
  const std::string src = outside("src.txt", "copied in");
  struct row {
    std::string what, cmd;
    int64_t uploads, renames, trashes, mkdirs;
    std::string path, data;  // afterwards on the server ("" data: gone)
  };
  std::vector<row> rows = {
      {"cp", "cp " + q(src) + " " + q(M + "/new.txt"), 1, 0, 0, 0, M + "/new.txt", "copied in"},
      {"mv", "mv " + q(M + "/new.txt") + " " + q(M + "/docs/moved.txt"), 0, 1, 0, 0, M + "/docs/moved.txt",
       "copied in"},
      {"edit in place", "printf ' and more' >> " + q(M + "/docs/moved.txt"), 1, 0, 0, 0, M + "/docs/moved.txt",
       "copied in and more"},
      {"save by rename", "printf 'new' > " + q(M + "/docs/.a.txt.swp") + " && mv " + q(M + "/docs/.a.txt.swp") +
           " " + q(M + "/docs/a.txt"),
       1, 0, 0, 0, M + "/docs/a.txt", "new"},
      {"mkdir and cp", "mkdir " + q(M + "/box") + " && cp " + q(src) + " " + q(M + "/box/in.txt"), 1, 0, 0,
       1, M + "/box/in.txt", "copied in"},
      {"rm", "rm " + q(M + "/docs/moved.txt"), 0, 0, 1, 0, M + "/docs/moved.txt", ""},
  };
  std::string key = *folder->Key(M + "/docs/a.txt");
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    int64_t up = hits("POST", "/api/upload"), ren = hits("POST", "/api/rename"), tr = hits("POST", "/api/trash"),
            mk = hits("POST", "/api/mkdir");
    ASSERT_EQ(sh(r.cmd), 0);
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(hits("POST", "/api/upload") - up, r.uploads);
    EXPECT_EQ(hits("POST", "/api/rename") - ren, r.renames);
    EXPECT_EQ(hits("POST", "/api/trash") - tr, r.trashes);
    EXPECT_EQ(hits("POST", "/api/mkdir") - mk, r.mkdirs);
    EXPECT_EQ(onServer(r.path), r.data.empty() ? "<none>" : hashOf(r.data));
    if (!r.data.empty()) {
      EXPECT_EQ(state(r.path), "in-sync here");
    }
    EXPECT_THAT(e->Unsent(), ::testing::IsEmpty());
  }
  EXPECT_EQ(*folder->Key(M + "/docs/a.txt"), key) << "a save by rename keeps the item";
  EXPECT_EQ(out("ls -a " + q(M + "/docs")), ".\n..\na.txt\n");
}

TEST_F(MountTest, AVersionChangedOnBothSidesLeavesAConflictCopy) {
  ASSERT_FALSE(srv->Put("ann", "docs/report.txt", "v1"));
  ready();
  ASSERT_FALSE(srv->Put("ann", "docs/report.txt", "v2 from the other device"));
  ASSERT_EQ(sh("printf 'v2 from here' > " + q(M + "/docs/report.txt")), 0);
  auto r = sync();
  EXPECT_THAT(r.Conflicts, ::testing::ElementsAre(M + "/docs/report (DESKTOP-7).txt"));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(out("ls " + q(M + "/docs")), "report (DESKTOP-7).txt\nreport.txt\n");
  EXPECT_EQ(out("cat " + q(M + "/docs/report (DESKTOP-7).txt")), "v2 from here");
  EXPECT_EQ(out("cat " + q(M + "/docs/report.txt")), "v2 from the other device");
  EXPECT_EQ(onServer(M + "/docs/report (DESKTOP-7).txt"), hashOf("v2 from here"));
}

TEST_F(MountTest, AnOnDemandFolderIsListedWhenOpened) {
  ASSERT_FALSE(srv->Put("bob", "Pics/x.txt", "x"));
  ASSERT_FALSE(srv->Put("bob", "Pics/album/y.txt", "y"));
  auto key = srv->Offer("bob", "Pics", "ann", "link", "write", true);
  ASSERT_TRUE(key) << key.error().Message();
  ready();
  EXPECT_EQ(state(I + "/Pics"), "in-sync on-demand");
  EXPECT_EQ(out("ls " + q(I + "/Pics")), "album\nx.txt\n");
  EXPECT_EQ(state(I + "/Pics"), "in-sync listed");
  // A path read without a listing first lists its folder too.
  EXPECT_EQ(out("cat " + q(I + "/Pics/album/y.txt")), "y");
  EXPECT_EQ(settle(), "");
  ASSERT_EQ(sh("printf 'z' > " + q(I + "/Pics/album/z.txt")), 0);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(out("ls " + q(I + "/Pics/album")), "y.txt\nz.txt\n");
  EXPECT_THAT(e->Unsent(), ::testing::IsEmpty());
}

TEST_F(MountTest, AReadOnlySectionRefusesChangesAndDeletes) {
  ASSERT_FALSE(srv->Put("bob", "Team/plan.txt", "plan"));
  ASSERT_TRUE(srv->Share("bob", "Team", "ann", "read"));
  ready();
  const std::string plan = S + "/Team/plan.txt";
  EXPECT_EQ(out("cat " + q(plan)), "plan");
  EXPECT_NE(sh("rm -f " + q(plan)), 0);
  EXPECT_NE(sh("mv " + q(plan) + " " + q(S + "/Team/other.txt")), 0);
  EXPECT_NE(sh("printf 'mine' >> " + q(plan)), 0);
  EXPECT_NE(sh("printf 'mine' > " + q(S + "/Team/x") + " && mv -f " + q(S + "/Team/x") + " " + q(plan)),
            0);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(out("cat " + q(plan)), "plan");
  EXPECT_EQ(hits("POST", "/api/trash") + hits("POST", "/api/rename") + hits("POST", "/api/upload"), 0);
}

TEST_F(MountTest, PinKeepsContentAndFreeDropsItButKeepsThePlaceholder) {
  const std::string data = pattern(300000);
  ASSERT_FALSE(srv->Put("ann", "keep/a.bin", data));
  ASSERT_FALSE(srv->Put("ann", "keep/sub/b.txt", "b"));
  ready();
  const std::string a = M + "/keep/a.bin";
  ASSERT_EQ(::setxattr((mnt + "/" + M + "/keep").c_str(), "user.klq.pin", "1", 1, 0), 0);
  ASSERT_TRUE(klq::testing::eventually([&] { return folder->keeping() == 0; }));
  EXPECT_EQ(state(a), "in-sync here pinned");
  EXPECT_EQ(state(M + "/keep/sub/b.txt"), "in-sync here pinned");
  // A file that arrives in a kept folder is kept too.
  ASSERT_FALSE(srv->Put("ann", "keep/c.txt", "c"));
  EXPECT_EQ(settle(), "");
  ASSERT_TRUE(klq::testing::eventually([&] { return folder->keeping() == 0; }));
  EXPECT_EQ(state(M + "/keep/c.txt"), "in-sync here pinned");

  ASSERT_EQ(::setxattr((mnt + "/" + a).c_str(), "user.klq.pin", "0", 1, 0), 0);
  EXPECT_EQ(state(a), "in-sync online");
  struct stat st {};
  ASSERT_EQ(::stat((folder->cache() + "/" + a).c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0) << "the content is gone from the cache folder";
  EXPECT_EQ(st.st_size, int64_t(data.size()));
  EXPECT_EQ(out("cat " + q(a)), data);

  // A changed file keeps its content.
  ASSERT_EQ(sh("printf 'mine' > " + q(M + "/keep/c.txt")), 0);
  EXPECT_EQ(::setxattr((mnt + "/" + M + "/keep/c.txt").c_str(), "user.klq.pin", "0", 1, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(out("cat " + q(M + "/keep/c.txt")), "mine");
}

TEST_F(MountTest, ARestartKeepsThePlaceholdersAndDropsHalfFetchedContent) {
  ASSERT_FALSE(srv->Put("ann", "a.txt", "complete"));
  ASSERT_FALSE(srv->Put("ann", "b.txt", "never read"));
  ready();
  EXPECT_EQ(out("cat " + q(M + "/a.txt")), "complete");
  ASSERT_EQ(afterFetch(M + "/a.txt"), "in-sync here") << "the content complete before the stop";
  stop();
  // What a run killed during a fetch leaves: bytes in a file whose content is not here.
  {
    std::ofstream f((dir / "cache" / M / "b.txt").string(), std::ios::in | std::ios::out | std::ios::binary);
    f << "neve";
  }
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(state(M + "/a.txt"), "in-sync here");
  EXPECT_EQ(state(M + "/b.txt"), "in-sync online");
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(hits("POST", "/api/upload"), 0);
  int64_t before = downloads();
  EXPECT_EQ(out("cat " + q(M + "/a.txt")), "complete");
  EXPECT_EQ(downloads(), before);
  EXPECT_EQ(out("cat " + q(M + "/b.txt")), "never read");
}

// The placeholder store lost while the program was stopped (emptied by a full disk or a crash
// during its write, or removed with a cache folder): the cache files' content is not known here.
// None is sent; each is fetched again when read, and files that differ from their record or have
// none stay off the server.
enum class lost { emptied, removed, withState, oneMark };
class LostStore : public MountTest, public ::testing::WithParamInterface<lost> {};

TEST_P(LostStore, SendsNothingAndTheFilesAreFetchedAgain) {
  ASSERT_FALSE(srv->Put("ann", "docs/b.txt", "never read"));
  ASSERT_FALSE(srv->Put("ann", "docs/c.txt", "read once"));
  ASSERT_FALSE(srv->Put("ann", "docs/d.txt", "server's newer"));
  ready();
  EXPECT_EQ(out("cat " + q(M + "/docs/c.txt")), "read once");
  ASSERT_EQ(afterFetch(M + "/docs/c.txt"), "in-sync here");
  stop();
  fs::path store = dir / "places.db";
  for (const char* side : {"-wal", "-shm"}) fs::remove(store.string() + side);
  if (GetParam() == lost::oneMark) {
    // A crash took the record of one placeholder that was never read.
    auto s = Store::Open(store.string());
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_FALSE((*s)->drop(M + "/docs/b.txt"));
  } else if (GetParam() == lost::emptied) {
    fs::resize_file(store, 0);
  } else {
    fs::remove(store);
  }
  if (GetParam() == lost::withState) dc::RemoveState((dir / "state.json").string());
  // A fetch cut short leaves the cache file the time of its last write; a file of the folder whose
  // size its record does not have; and one without a record.
  fs::last_write_time(dir / "cache" / M / "docs/c.txt", fs::file_time_type::clock::now());
  fs::resize_file(dir / "cache" / M / "docs/d.txt", 3);
  std::ofstream((dir / "cache" / M / "docs/e.txt").string()) << "";
  fs::resize_file(dir / "cache" / M / "docs/e.txt", 100);
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(hits("POST", "/api/upload"), 0) << "nothing of this computer's to send";
  EXPECT_EQ(onServer(M + "/docs/b.txt"), hashOf("never read"));
  EXPECT_EQ(onServer(M + "/docs/e.txt"), "<none>");
  EXPECT_EQ(out("cat " + q(M + "/docs/b.txt")), "never read");
  EXPECT_EQ(out("cat " + q(M + "/docs/c.txt")), "read once");
  EXPECT_EQ(out("cat " + q(M + "/docs/d.txt")), "server's newer");
  EXPECT_EQ(sh("cat " + q(M + "/docs/e.txt")), 1) << "content never here is not read as zeros";
  if (GetParam() != lost::withState) {
    EXPECT_THAT(e->Unsent(), ::testing::ElementsAre(::testing::Key(M + "/docs/e.txt")));
  } else {
    // With the engine's record gone too, the folder it finds is set aside whole, unsent.
    EXPECT_THAT(e->Unsent(), ::testing::Each(::testing::Key(::testing::StartsWith(M + " (DESKTOP-7)/"))));
    EXPECT_THAT(e->Unsent(), ::testing::Contains(::testing::Key(M + " (DESKTOP-7)/docs/e.txt")));
  }
}

std::string lostName(const ::testing::TestParamInfo<lost>& info) {
  static const char* const names[] = {"Emptied", "Removed", "WithTheEnginesState", "OneMark"};
  return names[int(info.param)];
}
INSTANTIATE_TEST_SUITE_P(MountTest, LostStore,
                         ::testing::Values(lost::emptied, lost::removed, lost::withState, lost::oneMark), lostName);

TEST_F(MountTest, ThisProcesssOwnChangesAreNotReported) {
  ready();
  // The engine's own process writes through the mount, from any of its threads: nothing is
  // reported, so nothing is due.
  std::ofstream(mnt + "/" + M + "/own.txt") << "written by this process";
  std::thread([&] { std::ofstream(mnt + "/" + M + "/own2.txt") << "and by another thread"; }).join();
  EXPECT_FALSE(e->Due());
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(hits("POST", "/api/upload"), 0);
  // The same change by another program is.
  ASSERT_EQ(sh("touch " + q(M + "/own.txt")), 0);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/own.txt"), hashOf("written by this process"));
  EXPECT_EQ(onServer(M + "/own2.txt"), "<none>");
}

// A read-only open of path (in the mount) that the kernel passes through to the cache file, once
// the releases of earlier opens have come; -1 when none is.
int passedOpen(Mount& mount, const std::string& path) {
  int fd = -1;
  bool ok = klq::testing::eventually([&] {
    if (fd >= 0) ::close(fd);
    int64_t before = mount.passed();
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && mount.passed() > before;
  });
  if (!ok && fd >= 0) ::close(fd);
  return ok ? fd : -1;
}

std::string readAt(int fd, size_t n, off_t off) {
  std::string s(n, '\0');
  ssize_t r = ::pread(fd, s.data(), n, off);
  s.resize(r < 0 ? 0 : size_t(r));
  return s;
}

TEST_F(MountTest, CompleteFilesAreReadStraightFromTheCacheFileAndWritesBesideThemStillReachTheServer) {
  const std::string data = pattern(3 << 20);
  ASSERT_FALSE(srv->Put("ann", "docs/p.bin", data));
  ready();
  const std::string rel = M + "/docs/p.bin", path = mnt + "/" + rel;
  EXPECT_TRUE(out("cat " + q(rel)) == data);  // fetched, through the page cache
  if (!mount->passthrough()) GTEST_SKIP() << "the kernel does not pass reads through here";
  int fd = passedOpen(*mount, path);
  ASSERT_GE(fd, 0) << "a read-only open of a complete file is passed through";
  EXPECT_TRUE(readAt(fd, data.size() + 10, 0) == data);
  int64_t fetched = downloads(), passed = mount->passed();

  // Another program appends while the file is open so: its open is not passed through, and what
  // it writes reaches the folder, the server, and the reader beside it.
  ASSERT_EQ(sh("printf 'tail' >> " + q(rel)), 0);
  EXPECT_EQ(mount->passed(), passed);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(rel), hashOf(data + "tail"));
  EXPECT_EQ(afterFetch(rel), "in-sync here");
  EXPECT_EQ(readAt(fd, 10, off_t(data.size())), "tail");
  EXPECT_EQ(downloads(), fetched);
  ::close(fd);
}

TEST_F(MountTest, AFileChangedOnTheServerWhileOpenForPassthroughIsFetchedAnewByTheNextOpen) {
  const std::string v1 = pattern(1 << 20), v2 = "the second version, shorter";
  ASSERT_FALSE(srv->Put("ann", "docs/c.bin", v1));
  ready();
  const std::string rel = M + "/docs/c.bin";
  EXPECT_TRUE(out("cat " + q(rel)) == v1);
  if (!mount->passthrough()) GTEST_SKIP() << "the kernel does not pass reads through here";
  int fd = passedOpen(*mount, mnt + "/" + rel);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(srv->Put("ann", "docs/c.bin", v2));
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(state(rel), "in-sync online");
  // The open beside the passed-through one reads through the folder, which fetches.
  EXPECT_EQ(out("cat " + q(rel)), v2);
  EXPECT_EQ(afterFetch(rel), "in-sync here");
  ::close(fd);
  EXPECT_EQ(out("cat " + q(rel)), v2);
}

TEST_F(MountTest, WithoutPassthroughCompleteFilesAreReadThroughTheFolder) {
  const std::string data = pattern(2 << 20);
  ASSERT_FALSE(srv->Put("ann", "docs/n.bin", data));
  ready();
  ASSERT_FALSE(mount->Stop());
  auto m = Mount::Start(folder, mnt, false);
  ASSERT_TRUE(m) << m.error().Message();
  mount = std::move(*m);
  const std::string rel = M + "/docs/n.bin";
  EXPECT_TRUE(out("cat " + q(rel)) == data);
  EXPECT_TRUE(out("cat " + q(rel)) == data);
  EXPECT_FALSE(mount->passthrough());
  EXPECT_EQ(mount->passed(), 0);
  EXPECT_EQ(afterFetch(rel), "in-sync here");
}

}  // namespace
}  // namespace klq::linux::testing
