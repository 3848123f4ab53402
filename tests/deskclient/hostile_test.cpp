// The engine and the server client against a hostile server: answers too large, endless or
// malformed fail their pass with a clear error while memory stays bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <tuple>
#include <string>

#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "support/hostile_server.h"
#include "support/memdisk.h"

// Freed memory is given back soon, so that the peak of resident memory tells what was held at
// once rather than what was ever allocated.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

namespace klq::dc::testing {
namespace {

using klq::testing::HostileServer;
using ::testing::HasSubstr;

const std::string M = "Мои файлы";

// Resident memory of this process, in bytes, as the kernel counts it: now, and at its peak since
// the last resetPeak. Zero where the system does not tell.
int64_t memory(const char* field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size())) << 10;
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak growth of resident memory while f runs.
template <class F>
int64_t peakGrowth(F&& f) {
  resetPeak();
  const int64_t before = memory("VmRSS:");
  f();
  return memory("VmHWM:") - before;
}

class HostileTest : public ::testing::Test {
 protected:
  HostileServer srv;
  std::shared_ptr<API> api = std::make_shared<API>();
  std::shared_ptr<klq::testing::MemDisk> disk = std::make_shared<klq::testing::MemDisk>();
  std::unique_ptr<Engine> e;

  void SetUp() override {
    api->Base = srv.Base();
    api->Token = "t";
    api->HTTP = NewHTTP();
    e = NewEngine(api, disk, "");
  }
  std::pair<Report, Error> sync() { return e->Sync(base::Context()); }
};

constexpr int64_t MiB = 1 << 20;

// Each kind of answer has a limit of its own: at the limit it is taken, one byte past it (or an
// answer that never ends) fails the pass or the listing, naming what was too large, before the
// client holds more than the limit.
TEST_F(HostileTest, AnswersPastTheirLimitFailWithoutTakingMoreMemory) {
  srv.Put("mine", "docs/a.txt", "a");
  srv.Put("lz", "big/x.txt", "x");
  ASSERT_FALSE(sync().second);
  const std::string change = R"({"node": "z", "parent": "top", "name": "z", "dir": false},)";
  struct Case {
    std::string path;
    int64_t size;  // of the answer; -1: endless
    std::string want;  // in the error; "" for none
  };
  const std::string pageEnd = R"(], "cursor": "c9", "more": false})";
  const Case cases[] = {
      {"/api/sync/roots", -1, "/api/sync/roots: the server's answer is larger than 4096 KiB"},
      {"/api/sync/changes", -1, "/api/sync/changes: the server's answer is larger than 16384 KiB"},
      {"/api/sync/changes", int64_t(pageLimit) + 1, "larger than 16384 KiB"},
      {"/api/sync/changes", int64_t(pageLimit), ""},
      {"/api/files", -1, "/api/files: the server's answer is larger than 32768 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    srv.On(c.path, [&](net::ServerRequest&, net::ResponseWriter& w) {
      if (c.size < 0) return HostileServer::Endless(w, c.path == "/api/files" ? R"({"entries": [)" : R"({"changes": [)", change);
      // Valid JSON of exactly that size: the page, then white space.
      std::string page = R"({"changes": [)" + change.substr(0, change.size() - 1) + pageEnd;
      HostileServer::Sized(w, c.size, page, " ");
    });
    Error err;
    const int64_t grew = peakGrowth([&] {
      if (c.path == "/api/files") {
        err = e->Load(base::Context(), "r:lz").second;
        return;
      }
      auto [rep, perr] = sync();
      err = perr ? perr : rep.Err;
    });
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.want));
    }
    // The answer read so far, and the server's side of it in this process.
    const size_t limit = c.path == "/api/files" ? listingLimit : c.path == "/api/sync/roots" ? rootsLimit : pageLimit;
    if (memory("VmHWM:") > 0) {
      EXPECT_LT(grew, 2 * int64_t(limit) + 12 * MiB);
    }
    srv.On(c.path, nullptr);
  }
}

// A feed that never ends is taken in page by page: memory holds a page, not the feed, the pages
// so far are in the folder, and the root fails once the pages pass any real feed's.
TEST_F(HostileTest, AnEndlessFeedIsTakenInPageByPageInTheMemoryOfAPage) {
  srv.Put("mine", "docs/a.txt", "a");
  ASSERT_FALSE(sync().second);
  e->FeedPages = 40;
  // 5,000 changes of about 200 bytes: the same nodes again and again, and one file whose size
  // counts the pages.
  std::string same = R"({"changes": [)";
  const std::string name(160, 'n');
  for (int i = 0; i < 4999; i++)
    same += R"({"node": "o)" + std::to_string(i) + R"(", "parent": "gone", "name": ")" + name + R"(", "size": 1},)";
  std::atomic<int> pages{0};
  srv.On("/api/sync/changes", [&](net::ServerRequest&, net::ResponseWriter& w) {
    const std::string n = std::to_string(++pages);
    (void)w.Reply(200, same + R"({"node": "p", "parent": "top", "name": "pages.txt", "size": )" + n +
                           R"(}], "cursor": "c)" + n + R"(", "more": true})");
  });
  Report rep;
  const int64_t grew = peakGrowth([&] {
    Error err;
    std::tie(rep, err) = sync();
    EXPECT_FALSE(err) << err.Message();
  });
  EXPECT_EQ(pages, 40);
  EXPECT_EQ(rep.Failed, 1);
  EXPECT_THAT(rep.Err.Message(), HasSubstr("the change feed has no end"));
  // 40 pages of 5,000 changes held at once take over 100 MiB.
  if (memory("VmHWM:") > 0) {
    EXPECT_LT(grew, 48 * MiB);
  }
  auto got = disk->item(M + "/pages.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 40) << "the pages so far are in";
}

}  // namespace
}  // namespace klq::dc::testing
