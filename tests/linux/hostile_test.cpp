// klq-sync over a real mount against a hostile server: names no Linux folder takes, times past
// what it holds, downloads that stall, texts with terminal escapes.
#include <sys/stat.h>

#include "rig.h"
#include "support/hostile_server.h"
#include "support/scratch.h"

namespace klq::linux::testing {
namespace {

using klq::testing::HostileServer;

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

class HostileMount : public ::testing::Test {
 protected:
  klq::testing::scratch tmp;
  fs::path dir = tmp.dir;
  std::string mnt;
  HostileServer srv;
  std::shared_ptr<dc::API> api = std::make_shared<dc::API>();
  std::shared_ptr<Folder> folder;
  std::shared_ptr<dc::Engine> e;
  std::unique_ptr<Mount> mount;

  void SetUp() override {
    if (std::string why = noMounts(); !why.empty()) GTEST_SKIP() << "FUSE mounts do not work here: " << why;
    api->Base = srv.Base();
    api->Token = "t";
    api->HTTP = dc::NewHTTP();
    mnt = (dir / "mnt").string();
    auto f = Folder::Open((dir / "cache").string(), (dir / "places.db").string());
    ASSERT_TRUE(f) << f.error().Message();
    folder = *f;
    e = dc::NewEngine(api, folder, (dir / "state.json").string());
    e->NameBytes = kNameBytes;
    folder->connect(e);
    e->Verify();
    ASSERT_FALSE(Prepare(mnt));
    auto m = Mount::Start(folder, mnt);
    ASSERT_TRUE(m) << m.error().Message();
    mount = std::move(*m);
  }
  void TearDown() override {
    if (mount) {
      EXPECT_FALSE(mount->Stop());
    }
    mount.reset();
    if (folder) folder->disconnect();
    e.reset();
    folder.reset();
  }
  // Passes until nothing more happens; the failures of their reports.
  std::string settle() {
    std::string failed;
    for (int i = 0; i < 8; i++) {
      auto [r, err] = e->Sync(base::Context());
      if (err) return err.Message();
      if (r.Failed) failed += r.Err.Message() + "; ";
      if (r.Changed == 0 && r.Sent == 0 && !r.Waiting && !e->Due()) return failed;
    }
    return failed + "the engine does not settle";
  }
  std::string out(const std::string& cmd) {
    std::string line = "cd " + q(mnt) + " && ( " + cmd + " ) 2>/dev/null", text;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) text.append(buf, n);
      (void)::pclose(p);
    }
    return text;
  }
};

// Server names longer than a Linux folder takes (255 UTF-8 bytes) are clipped by bytes, whole
// characters, in mirrored and in on-demand sections alike: the files are shown, read, and keep
// their names from pass to pass.
TEST_F(HostileMount, NamesLongerThanLinuxTakesAreShownClipped) {
  const std::string emoji = "\U0001F600";
  const std::pair<std::string, std::string> names[] = {{rep("я", 200), rep("я", 127)},
                                                       {rep("€", 100), rep("€", 85)},
                                                       {rep(emoji, 300), rep(emoji, 63)},
                                                       {rep(emoji, 300) + ".txt", rep(emoji, 62) + ".txt"},
                                                       {rep("я", 200) + "!", rep("я", 125) + " (2)"}};
  for (auto& [name, _] : names) {
    srv.Put("mine", "long/" + name, name.substr(0, 8));
    srv.Put("lz", "long/" + name, name.substr(0, 8));
  }
  ASSERT_EQ(settle(), "");
  std::string want;
  for (auto& [_, local] : names) want += local + "\n";
  for (std::string d : {"Мои файлы/long", "Доступные мне/lz/long"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(out("ls " + q(d) + " | LC_ALL=C sort"), out("printf %s " + q(want) + " | LC_ALL=C sort"));
    for (auto& [name, local] : names) EXPECT_EQ(out("cat " + q(d + "/" + local)), name.substr(0, 8));
  }
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(srv.Hits("/api/upload") + srv.Hits("/api/rename") + srv.Hits("/api/trash"), 0);
  EXPECT_THAT(e->Unsent(), ::testing::IsEmpty());
}

// Times past what 64-bit nanoseconds hold (after 2262) are taken as the latest they hold, and times
// before 1970 leave the file's own: the files are shown and read, and nothing is sent.
TEST_F(HostileMount, TimesBeyondWhatTheFolderHoldsAreClamped) {
  const int64_t latest = INT64_MAX / 1'000'000'000 - 1;
  const std::pair<int64_t, int64_t> times[] = {
      {INT64_MAX, latest}, {100'000'000'000, latest}, {9'223'372'037, latest}, {1'700'000'000, 1'700'000'000}};
  for (auto [t, _] : times) {
    srv.Put("mine", "t/" + std::to_string(t), "x", t);
    srv.Put("lz", "t/" + std::to_string(t), "x", t);
  }
  srv.Put("mine", "t/before", "x", INT64_MIN);
  ASSERT_EQ(settle(), "");
  for (std::string d : {"Мои файлы/t", "Доступные мне/lz/t"}) {
    for (auto [t, want] : times) {
      SCOPED_TRACE(d + "/" + std::to_string(t));
      const std::string path = mnt + "/" + d + "/" + std::to_string(t);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, want);
      EXPECT_EQ(out("cat " + q(d + "/" + std::to_string(t))), "x");
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, want) << "the same once the content is here";
    }
  }
  EXPECT_EQ(out("cat " + q("Мои файлы/t/before")), "x");
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(srv.Hits("/api/upload") + srv.Hits("/api/rename") + srv.Hits("/api/trash"), 0);
  EXPECT_THAT(e->Unsent(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace klq::linux::testing
