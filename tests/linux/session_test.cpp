// The session as klq-sync run holds it, in this process: what it tells the desktop (the notifier's
// side of it) as questions open and the server goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "linux/program.h"
#include "rig.h"
#include "tr/tr.h"
#include "support/test_server.h"

namespace klq::linux::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<server::Server> srv;
  std::string token, mnt;
  Places places;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> told;  // what the session gave the desktop
  std::thread session;
  std::optional<base::CancelFunc> stop;

  void SetUp() override {
    if (std::string why = noMounts(); !why.empty()) GTEST_SKIP() << "FUSE mounts do not work here: " << why;
    ASSERT_NO_FATAL_FAILURE(klq::testing::StartTestServer("klq-session-", dir, srv, token));
    (void)tr::Set("en");
    places.config = (dir / "config").string();
    places.state = (dir / "state").string();
    mnt = (dir / "KL&Q").string();
  }
  void TearDown() override {
    if (stop) (*stop)();
    if (session.joinable()) session.join();
    if (srv) (void)srv->Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    (void)tr::Set("ru");
  }
  // The status file is written anew after every pass: waits for the next.
  void nextPass() {
    struct stat was {}, now {};
    (void)::stat(places.status().c_str(), &was);
    for (int i = 0; i < 1200; i++) {
      std::this_thread::sleep_for(50ms);
      if (::stat(places.status().c_str(), &now) == 0 && now.st_ino != was.st_ino) return;
    }
    ADD_FAILURE() << "no pass came";
  }
  void start() {
    SessionOptions o;
    o.passEvery = 2s;  // the retries after the server went away come soon
    o.notify = [this](const std::string& text) {
      std::lock_guard l(mu);
      told.push_back(text);
      cv.notify_all();
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    session = std::thread([this, ctx = ctx, o] {
      EXPECT_FALSE(runSession(ctx, places, {srv->Base(), token, "ann"}, mnt, "laptop", o));
    });
  }
  // What the desktop was told once some text has come that holds want; all of it, if none does.
  std::vector<std::string> toldOnce(const std::string& want) {
    std::unique_lock l(mu);
    cv.wait_for(l, 60s, [&] {
      for (auto& t : told)
        if (t.find(want) != std::string::npos) return true;
      return false;
    });
    return told;
  }
};

TEST_F(SessionTest, TheDesktopIsToldOfAQuestionAndOfALostConnectionOnce) {
  for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("ann", "docs/f" + std::to_string(i) + ".txt", "x"));
  start();
  const std::string docs = mnt + "/" + M + "/docs";
  for (int i = 0; i < 600 && !fs::exists(docs + "/f21.txt"); i++) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(docs + "/f21.txt"));
  fs::remove_all(docs);
  EXPECT_THAT(toldOnce("Many files were deleted"),
              ::testing::ElementsAre(::testing::StartsWith("Many files were deleted on this computer: 21.")));

  // Gone: told once, however many passes fail after.
  ASSERT_FALSE(srv->Stop());
  srv.reset();
  (void)toldOnce("No connection");
  nextPass();
  nextPass();
  auto got = toldOnce("No connection");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& t) { return t.find("No connection") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace klq::linux::testing
