// Names that differ only in letter case, over a real mount: the server keeps one of such a pair, so
// the folder never makes the second, and never lets one stand for the other.
#include <mutex>

#include "base/log.h"
#include "rig.h"

namespace klq::linux::testing {
namespace {

class CaseTest : public MountRig {
 protected:
  std::mutex mu;
  std::string logged;
  base::LogSink old;
  void SetUp() override {
    old = base::SetLog([this](std::string_view m) {
      std::lock_guard l(mu);
      logged += std::string(m) + "\n";
    });
    MountRig::SetUp();
  }
  void TearDown() override {
    MountRig::TearDown();
    (void)base::SetLog(old);
  }
  std::string log() {
    std::lock_guard l(mu);
    return logged;
  }
  void restart() {
    stop();
    open();
    auto m = Mount::Start(folder, mnt);
    ASSERT_TRUE(m) << m.error().Message();
    mount = std::move(*m);
  }
  int64_t trashes() { return hits("POST", "/api/trash"); }
};

// The tar of headers with such pairs, and the other ways programs make a second name, are refused
// with EEXIST; what the server had, and the first of each pair, stay themselves through the rm of a
// name that is not there, a restart and more passes.
TEST_F(CaseTest, ASecondNameThatDiffersOnlyInCaseIsRefused) {
  ASSERT_FALSE(srv->Put("ann", "docs/README", "the server's"));
  ready();
  const std::string src = dir.string() + "/src";
  fs::create_directories(src + "/inc/Sub");
  fs::create_directories(src + "/inc/sub");
  std::ofstream(src + "/inc/xt_CONNMARK.h") << "upper";
  std::ofstream(src + "/inc/xt_connmark.h") << "lower";
  std::ofstream(src + "/inc/plain.h") << "plain";
  std::ofstream(src + "/inc/sub/in.h") << "in lower";
  const std::string tarball = dir.string() + "/inc.tar";
  ASSERT_EQ(std::system(("tar cf " + q(tarball) + " -C " + q(src) + " inc/xt_CONNMARK.h inc/xt_connmark.h"
                         " inc/plain.h inc/Sub inc/sub")
                            .c_str()),
            0);
  EXPECT_NE(sh("tar xf " + q(tarball) + " -C " + q(M)), 0) << "tar tells of the files it could not make";
  EXPECT_EQ(out("ls " + q(M + "/inc")), "Sub\nplain.h\nxt_CONNMARK.h\n");
  EXPECT_EQ(out("cat " + q(M + "/inc/xt_CONNMARK.h")), "upper");

  const std::string other = outside("other.txt", "mine");
  struct row {
    std::string what, cmd;
  };
  for (auto& r : std::vector<row>{
           {"cp", "cp " + q(other) + " " + q(M + "/docs/readme")},
           {"touch", "touch " + q(M + "/docs/Readme")},
           {"mkdir", "mkdir " + q(M + "/docs/readme")},
           {"mv", "mv " + q(M + "/inc/plain.h") + " " + q(M + "/docs/ReadMe")},
           {"mv -T of a folder", "mv -T " + q(M + "/docs") + " " + q(M + "/inc/SUB")},
           {"rm of a name that is not there", "rm " + q(M + "/docs/readme")},
       }) {
    SCOPED_TRACE(r.what);
    EXPECT_NE(sh(r.cmd), 0);
    EXPECT_EQ(out("ls " + q(M + "/docs")), "README\n");
  }
  // Which is not a second name: its own letter case changed.
  ASSERT_EQ(sh("mv " + q(M + "/inc/plain.h") + " " + q(M + "/inc/Plain.h")), 0);
  EXPECT_THAT(log(), ::testing::HasSubstr("create " + M + "/inc/xt_connmark.h: refused: " + M +
                                          "/inc/xt_CONNMARK.h is there, and the server does not tell names apart "
                                          "by letter case"));

  auto same = [&] {
    EXPECT_EQ(settle(), "");
    EXPECT_EQ(onServer(M + "/docs/README"), hashOf("the server's"));
    EXPECT_EQ(onServer(M + "/inc/xt_CONNMARK.h"), hashOf("upper"));
    EXPECT_EQ(onServer(M + "/inc/Plain.h"), hashOf("plain"));
    EXPECT_EQ(onServer(M + "/inc/Sub/in.h"), "<none>") << "tar put in.h in the lower-case folder it could not make";
    EXPECT_EQ(out("cat " + q(M + "/docs/README")), "the server's");
    EXPECT_THAT(e->Unsent(), ::testing::IsEmpty());
    EXPECT_EQ(trashes(), 0);
  };
  same();
  int64_t uploads = hits("POST", "/api/upload");
  ASSERT_NO_FATAL_FAILURE(restart());
  same();
  EXPECT_EQ(hits("POST", "/api/upload"), uploads) << "a restart sends nothing again";

  // A file of the server's renamed to another letter case is renamed there too, not deleted.
  ASSERT_EQ(sh("mv " + q(M + "/docs/README") + " " + q(M + "/docs/ReadMe")), 0);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/docs/ReadMe"), hashOf("the server's"));
  EXPECT_EQ(out("ls " + q(M + "/docs")), "ReadMe\n");
  EXPECT_EQ(trashes(), 0);
  EXPECT_EQ(hits("POST", "/api/upload"), uploads);
}

// A pair that an earlier version left in the cache folder: the second name stays on this computer,
// listed as not sent, and is neither sent over the first nor taken for its deletion, until it is
// renamed to a name of its own.
TEST_F(CaseTest, APairLeftByAnEarlierVersionStaysHereUntilRenamed) {
  ASSERT_FALSE(srv->Put("ann", "docs/README", "the server's"));
  ready();
  EXPECT_EQ(out("cat " + q(M + "/docs/README")), "the server's");
  stop();
  std::ofstream(dir / "cache" / M / "docs" / "readme") << "mine";
  open();
  auto m = Mount::Start(folder, mnt);
  ASSERT_TRUE(m) << m.error().Message();
  mount = std::move(*m);
  int64_t uploads = hits("POST", "/api/upload");
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(hits("POST", "/api/upload"), uploads);
  EXPECT_EQ(trashes(), 0);
  EXPECT_EQ(onServer(M + "/docs/README"), hashOf("the server's"));
  EXPECT_THAT(folder->unsent(), ::testing::ElementsAre(::testing::Key(M + "/docs/readme")));
  // Written to where it is, it is still kept here.
  ASSERT_EQ(sh("printf ' and more' >> " + q(M + "/docs/readme")), 0);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/docs/README"), hashOf("the server's"));
  ASSERT_EQ(sh("mv " + q(M + "/docs/readme") + " " + q(M + "/docs/readme.mine")), 0);
  EXPECT_EQ(settle(), "");
  EXPECT_EQ(onServer(M + "/docs/readme.mine"), hashOf("mine and more"));
  EXPECT_EQ(onServer(M + "/docs/README"), hashOf("the server's"));
  EXPECT_THAT(folder->unsent(), ::testing::IsEmpty());
  EXPECT_EQ(trashes(), 0);
}

}  // namespace
}  // namespace klq::linux::testing
