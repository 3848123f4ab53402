// The browser sign-in in headless Chromium: our loopback start page, klq-server's connect page,
// its login and confirmation, the callback to our loopback server and the code exchange; a
// cancel while the code is exchanged; what the browser shows for refused and failed callbacks.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/queue.h"
#include "base/url.h"
#include "card/views.h"
#include "deskclient/api.h"
#include "deskclient/connect.h"
#include "net/gate.h"
#include "server/core.h"
#include "support/chromium.h"
#include "tests/server/fixture.h"
#include "tr/tr.h"

namespace klq::dc {
namespace {

using namespace std::chrono_literals;
using testing::Browser;
using testing::Clock;
using testing::Json;

class ConnectBrowserTest : public server::testing::ServerTest {
 protected:
  void SetUp() override {
    chromium_ = testing::FindChromium();
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium); browser test skipped";
    ServerTest::SetUp();
    profile_ = server::testing::TempDir();
    deadline_ = Clock::now() + 90s;
    ASSERT_TRUE(b_.Start(chromium_, profile_));
    Json target = b_.Call("Target.createTarget", {{"url", "about:blank"}}, "", deadline_);
    ASSERT_TRUE(target.is_object()) << "chromium did not answer on its DevTools pipe";
    Json attached = b_.Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, "", deadline_);
    ASSERT_TRUE(attached.is_object());
    s_ = attached["sessionId"];
    b_.Call("Page.enable", Json::object(), s_, deadline_);
  }
  void TearDown() override {
    if (chromium_.empty()) return;
    cancel_();
    if (t_.joinable()) t_.join();
    tr::Set("ru");
    ServerTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }

  // Starts Connect; the browser is sent to the first URL it opens.
  void connect(const std::string& base) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 80s);
    cancel_ = cancel;
    t_ = std::thread([this, ctx, base] {
      out_ = Connect(ctx, NewHTTP(), base, "DESKTOP-7", "Windows 11 Pro", [this](const std::string& url) {
        (void)opened_.TrySend(url);
        return Error();
      });
    });
    auto [wait, stop] = base::WithTimeout(Context::Background(), 10s);
    auto url = opened_.Recv(wait);
    stop();
    ASSERT_TRUE(url);
    first_ = *url;
    go(first_);
  }
  Result<Connected> result() {
    t_.join();
    return *out_;
  }
  void go(const std::string& url) { b_.Call("Page.navigate", {{"url", url}}, s_, deadline_); }
  bool waitFor(const std::string& cond) { return b_.WaitFor(s_, cond, deadline_); }
  Json eval(const std::string& js) { return b_.Eval(s_, js, deadline_); }
  // Signs in as alice on klq-server's page and confirms.
  void signInAndConfirm() {
    ASSERT_TRUE(waitFor("document.getElementById('password')")) << "no login form";
    eval("document.getElementById('login-name').value = 'alice';"
         "document.getElementById('password').value = 'alice-pw';"
         "document.getElementById('signin').click(); true");
    ASSERT_TRUE(waitFor("document.getElementById('connect')")) << "no confirmation page";
    EXPECT_EQ(eval("document.getElementById('computer').textContent"), "DESKTOP-7");
    eval("document.getElementById('connect').click(); true");
  }
  size_t devices() {
    auto d = srv_->Devices("alice");
    return d ? d->size() : 0;
  }

  std::string chromium_, profile_, s_, first_;
  Clock::time_point deadline_;
  Browser b_;
  base::Queue<std::string> opened_{4};
  base::CancelFunc cancel_;
  std::optional<Result<Connected>> out_;
  std::thread t_;
};

TEST_F(ConnectBrowserTest, FromTheStartPageToTheWelcome) {
  ASSERT_TRUE(tr::Set("en"));
  const size_t before = devices();
  connect("");
  ASSERT_TRUE(first_.starts_with("http://127.0.0.1:")) << first_;
  ASSERT_TRUE(waitFor("document.getElementById('server')")) << "no start page";
  EXPECT_EQ(eval("document.getElementById('title').textContent"), "Connect to KL&Q");
  EXPECT_EQ(eval("document.activeElement.id"), "server") << "the address field has the focus";
  eval("document.getElementById('server').value = '" + srv_->Base() + "';"
       "document.getElementById('go').click(); true");
  signInAndConfirm();
  ASSERT_TRUE(waitFor("location.pathname == '/connected' && document.getElementById('title')"));
  EXPECT_EQ(eval("document.getElementById('title').textContent"), "Computer connected");
  EXPECT_EQ(eval("document.getElementById('text').textContent"),
            "You can close this window. Your files will appear in File Explorer.");
  EXPECT_EQ(eval("document.documentElement.lang + ' ' + document.documentElement.dir"), "en ltr");

  auto got = result();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Base, srv_->Base());
  EXPECT_EQ(got->Login, "alice");
  EXPECT_EQ(devices(), before + 1);
  API api{.Base = got->Base, .Token = got->Token, .HTTP = NewHTTP()};
  auto d = api.ThisDevice(Context::Background());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Name, "DESKTOP-7");

  card::view welcome = card::welcomeView(got->Login, got->Base, [] {}, [] {});
  EXPECT_EQ(welcome.parts[1].text, "Computer connected");
  EXPECT_EQ(welcome.parts[3].value, "alice");
  EXPECT_EQ(welcome.parts[4].value, got->Base);
}

// The user gives up while the code is being exchanged: the token that still arrives is given
// back, so the server keeps no device for it.
TEST_F(ConnectBrowserTest, CancelWhileExchangingGivesTheTokenBack) {
  const size_t before = devices();
  auto held = std::make_shared<net::testing::Gate>();
  srv_->Inject({.path = "/api/devices/token", .hold = [held](const base::Context& ctx) { held->Wait(ctx); }});
  connect(srv_->Base());
  signInAndConfirm();
  while (srv_->Hits("POST", "/api/devices/token") == 0 && Clock::now() < deadline_) std::this_thread::sleep_for(5ms);
  cancel_();
  held->Open();
  auto got = result();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrCanceled);
  EXPECT_EQ(srv_->Hits("DELETE", "/api/device"), 1) << "given back";
  EXPECT_EQ(devices(), before);
}

// In an interface written right to left: another host gets an empty 403, another state the page
// that says so, and a server's error holding markup is shown as text.
TEST_F(ConnectBrowserTest, RefusedAndFailedCallbacks) {
  ASSERT_TRUE(tr::Set("ar"));
  auto fake = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(fake);
  (*fake)->Handle("", "/", [](net::ServerRequest&, net::ResponseWriter& w) {
    w.headers.Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Reply(200, "<!doctype html><title>x</title><p id=fake>connect page</p>");
  });
  (*fake)->Handle("POST", "/api/devices/token", [](net::ServerRequest&, net::ResponseWriter& w) {
    w.headers.Set("Content-Type", "application/json");
    (void)w.Reply(400, R"({"error": "<img src=x onerror=alert(1)><b>bold</b>"})");
  });
  (*fake)->Start();

  connect("");
  ASSERT_TRUE(waitFor("document.getElementById('server')"));
  EXPECT_EQ(eval("document.documentElement.lang + ' ' + document.documentElement.dir"), "ar rtl");
  const std::string port = base::ParseURL(first_)->port;
  const std::string start = first_;

  go("http://localhost:" + port + base::ParseURL(start)->path);
  ASSERT_TRUE(waitFor("location.hostname == 'localhost' && document.readyState == 'complete'"));
  EXPECT_EQ(eval("document.body ? document.body.innerText.trim() : ''"), "") << "no page for another host";

  go(start);
  ASSERT_TRUE(waitFor("document.getElementById('server')"));
  eval("document.getElementById('server').value = 'http://" + (*fake)->Address() + "';"
       "document.getElementById('go').click(); true");
  ASSERT_TRUE(waitFor("document.getElementById('fake')")) << "not sent to the chosen server";
  const std::string state = eval("new URLSearchParams(location.search).get('state')");

  go("http://127.0.0.1:" + port + "/connected?state=" + state.substr(0, 42) + "x&code=c");
  ASSERT_TRUE(waitFor("location.pathname == '/connected' && document.getElementById('title')"));
  EXPECT_EQ(eval("document.getElementById('title').textContent"), tr::T("Не получилось"));
  EXPECT_EQ(eval("document.getElementById('text').textContent"), tr::T("Этот ответ относится к другому подключению."));

  go("http://127.0.0.1:" + port + "/connected?state=" + state + "&code=c");
  ASSERT_TRUE(waitFor("document.getElementById('text') && document.getElementById('text').textContent.includes('bold')"));
  EXPECT_EQ(eval("document.getElementById('text').textContent"),
            tr::F("сервер ответил %d: %s", 400, "<img src=x onerror=alert(1)><b>bold</b>"));
  EXPECT_EQ(eval("document.querySelectorAll('img, b').length"), 0) << "markup shown, not made";
  auto got = result();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::As<StatusError>(got.error()));
}

}  // namespace
}  // namespace klq::dc
