// The sign-in in a real browser: headless Chromium, driven over its DevTools pipe, opens the
// connect page, signs in, confirms, and is sent back to a loopback listener standing in for the
// client, which then exchanges the code for a token.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/server.h"
#include "server/crypto.h"
#include "support/chromium.h"
#include "tests/server/fixture.h"

namespace klq::server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using klq::testing::Browser;
using klq::testing::FindChromium;

class BrowserTest : public ServerTest {};

TEST_F(BrowserTest, SignsInConfirmsAndReturnsToTheLoopback) {
  std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium); browser test skipped";

  // The client's side: a loopback listener for the callback.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<net::Values> callback;
  auto listener = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  (*listener)->Handle("GET", "/connected", [&](net::ServerRequest& r, net::ResponseWriter& w) {
    w.headers.Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Reply(200, "<!doctype html><title>KL&amp;Q</title><h1 id=done>Компьютер подключён</h1>");
    std::lock_guard lock(mu);
    if (!callback) callback = r.query;
    cv.notify_all();
  });
  (*listener)->Start();

  std::string verifier = Secret();
  net::Values ask;
  ask.Add("challenge", Base64Url(Sha256Of(verifier)));
  ask.Add("connect", "1");
  ask.Add("name", "DESKTOP-7 \"test\"");
  ask.Add("os", "Windows 11 Pro");
  ask.Add("port", std::to_string((*listener)->Port()));
  ask.Add("state", "state-" + Secret());
  std::string url = srv_->Base() + "/?" + ask.Encode();

  std::string profile = TempDir();
  auto deadline = Clock::now() + std::chrono::seconds(90);
  {
    Browser b;
    ASSERT_TRUE(b.Start(chromium, profile));
    Json target = b.Call("Target.createTarget", {{"url", "about:blank"}}, "", deadline);
    ASSERT_TRUE(target.is_object()) << "chromium did not answer on its DevTools pipe";
    Json attached = b.Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, "", deadline);
    ASSERT_TRUE(attached.is_object());
    std::string session = attached["sessionId"];
    b.Call("Page.enable", Json::object(), session, deadline);
    b.Call("Page.navigate", {{"url", url}}, session, deadline);

    ASSERT_TRUE(b.WaitFor(session, "document.getElementById('password')", deadline)) << "no login form";
    b.Eval(session,
           "document.getElementById('login-name').value = 'alice';"
           "document.getElementById('password').value = 'alice-pw';"
           "document.getElementById('signin').click(); true",
           deadline);
    ASSERT_TRUE(b.WaitFor(session, "document.getElementById('connect')", deadline)) << "no confirmation page";
    EXPECT_EQ(b.Eval(session, "document.getElementById('computer').textContent", deadline), "DESKTOP-7 \"test\"");
    EXPECT_EQ(b.Eval(session, "document.getElementById('os').textContent", deadline), "Windows 11 Pro");
    EXPECT_EQ(b.Eval(session, "document.getElementById('connect').textContent", deadline), "Подключить");
    b.Eval(session, "document.getElementById('connect').click(); true", deadline);
    ASSERT_TRUE(b.WaitFor(session, "document.getElementById('done')", deadline)) << "not sent to the loopback";
    EXPECT_EQ(b.Eval(session, "location.origin", deadline), "http://127.0.0.1:" + ask.Get("port"));
  }
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_until(lock, deadline, [&] { return callback.has_value(); }));
  EXPECT_EQ(callback->Get("state"), ask.Get("state"));
  std::string code = callback->Get("code");
  ASSERT_FALSE(code.empty());
  lock.unlock();
  (void)(*listener)->Stop(std::chrono::seconds(1));

  Http api(srv_->Base(), "");
  Reply t = api.Post("/api/devices/token", {}, {{"code", code}, {"verifier", verifier}});
  ASSERT_EQ(t.status, 200) << t.body;
  Http dev(srv_->Base(), t.json()["token"]);
  EXPECT_EQ(dev.Get("/api/device").json()["name"], "DESKTOP-7 \"test\"");
}

}  // namespace
}  // namespace klq::server::testing
