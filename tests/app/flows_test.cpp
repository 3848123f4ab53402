// The sign-in window, the sign-out question and the about box, with cards in memory, the session
// loop on the simulated volume, klq-server in the test and, where a person would use the browser,
// headless Chromium.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "app/app.h"
#include "app/fixture.h"
#include "support/eventually.h"
#include "app/flows.h"
#include "host/registry.h"
#include "app/session.h"
#include "app/status.h"
#include "host/system.h"
#include "app/tray.h"
#include "base/file.h"
#include "base/queue.h"
#include "card/views.h"
#include "net/gate.h"
#include "net/server.h"
#include "support/chromium.h"
#include "support/test_server.h"
#include "tr/tr.h"
#include "winsys/sim/sim.h"

namespace klq::app {
namespace {

using namespace std::chrono_literals;
using card::partKind;
using test::caughtLog;

constexpr char kRoot[] = "C:\\Users\\anna\\KL&Q";
const std::string M = "Мои файлы";

std::string at(const std::string& rel) { return std::string(kRoot) + "\\" + M + "\\" + rel; }

// Card windows in memory: what each shows, and a person's hand on their buttons.
class memCards final : public Cards {
 public:
  struct one final : Card {
    memCards* owner = nullptr;
    std::string key, title;
    card::view v;
    std::function<void()> closed;
    int shows = 0;
    void show(card::view next) override {
      owner->held(next);
      std::lock_guard lk(owner->mu);
      if (owner->open_.count(key) == 0 || owner->open_[key].get() != this) return;  // gone: nothing
      v = std::move(next);
      shows++;
      owner->cv.notify_all();
    }
    void raise() override {
      std::lock_guard lk(owner->mu);
      owner->raises[key]++;
    }
    void close() override { owner->gone(key, this); }
  };

  std::pair<std::shared_ptr<Card>, bool> open(std::string key, std::string title, card::view v,
                                              std::function<void()> closed) override {
    std::lock_guard lk(mu);
    if (auto it = open_.find(key); it != open_.end()) {
      raises[key]++;
      return {it->second, false};
    }
    auto c = std::make_shared<one>();
    c->owner = this;
    c->key = key;
    c->title = std::move(title);
    c->v = std::move(v);
    c->closed = std::move(closed);
    open_[key] = c;
    opened[key]++;
    cv.notify_all();
    return {c, true};
  }
  std::shared_ptr<Card> find(std::string_view key) override {
    std::lock_guard lk(mu);
    auto it = open_.find(std::string(key));
    return it == open_.end() ? nullptr : it->second;
  }

  // Waits until the card of key is open and its view passes ok; its view and caption then.
  // With after, only a view shown later than the after-th.
  std::optional<std::pair<card::view, std::string>> wait(const std::string& key,
                                                         const std::function<bool(const card::view&)>& ok,
                                                         int after = -1) {
    std::unique_lock lk(mu);
    const bool seen =
        cv.wait_for(lk, 30s, [&] { return open_.count(key) && open_[key]->shows > after && ok(open_[key]->v); });
    if (!seen) return std::nullopt;
    return std::pair{open_[key]->v, open_[key]->title};
  }
  bool waitGone(const std::string& key) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return open_.count(key) == 0; });
  }
  int shows(const std::string& key) {
    std::lock_guard lk(mu);
    return open_.count(key) ? open_[key]->shows : -1;
  }
  // Presses the button with this caption (a catalog key), on a thread of its own as the window
  // does, with field as the text of the card's field.
  bool press(const std::string& key, std::string_view caption, const std::string& field = "") {
    return pressIf(
        key, [t = tr::T(caption)](const card::part& p) { return p.text == t; }, field);
  }
  // The first button of this kind.
  bool press(const std::string& key, partKind kind, const std::string& field = "") {
    return pressIf(
        key, [kind](const card::part& p) { return p.kind == kind; }, field);
  }
  bool pressIf(const std::string& key, const std::function<bool(const card::part&)>& which, const std::string& field) {
    card::action run;
    {
      std::lock_guard lk(mu);
      if (!open_.count(key)) return false;
      for (const card::part& p : open_[key]->v.parts)
        if (card::button(p.kind) && which(p)) {
          run = p.run;
          break;
        }
    }
    if (!run) return false;
    if (now)
      run(field);
    else
      std::thread([run, field] { run(field); }).detach();
    return true;
  }
  bool now = false;  // buttons' actions run on the pressing thread
  // The window's own close button.
  void userCloses(const std::string& key) {
    std::shared_ptr<one> c;
    {
      std::lock_guard lk(mu);
      c = open_.count(key) ? open_[key] : nullptr;
    }
    if (c) gone(key, c.get());
  }

  // Until release(), a view that passes hold is not shown: the thread that shows it waits.
  void holdBack(std::function<bool(const card::view&)> hold) {
    std::lock_guard lk(mu);
    hold_ = std::move(hold);
  }
  void release() {
    std::lock_guard lk(mu);
    hold_ = nullptr;
    cv.notify_all();
  }
  bool waitHeld() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return holding_; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> opened, raises;

 private:
  void held(const card::view& v) {
    std::unique_lock lk(mu);
    if (!hold_ || !hold_(v)) return;
    holding_ = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold_; });
    holding_ = false;
  }
  std::function<bool(const card::view&)> hold_;
  bool holding_ = false;
  void gone(const std::string& key, one* c) {
    std::function<void()> closed;
    {
      std::lock_guard lk(mu);
      auto it = open_.find(key);
      if (it == open_.end() || it->second.get() != c) return;
      closed = it->second->closed;
      open_.erase(it);
      cv.notify_all();
    }
    if (closed) std::thread(closed).detach();
  }
  std::map<std::string, std::shared_ptr<one>> open_;
};

class memAutostart final : public Autostart {
 public:
  bool on() override { return is; }
  base::Error set(bool v) override {
    is = v;
    sets++;
    return {};
  }
  std::atomic<bool> is{false};
  std::atomic<int> sets{0};
};

// The browser the client opens: a queue of the addresses, for the test to take to Chromium.
class browserDesk final : public Desk {
 public:
  Error openWith(const std::string& target) override {
    (void)pages.TrySend(target);
    std::lock_guard lk(mu);
    opened.push_back(target);
    return {};
  }
  bool askYesNo(const std::string&) override { return false; }
  void say(const std::string&) override {}
  Result<std::string> protect(std::string_view data, bool decrypt) override {
    if (data.empty()) return std::string();
    if (!decrypt) return "sealed:" + std::string(data);
    if (!data.starts_with("sealed:")) return base::Fail(base::New("the data is invalid"));
    return std::string(data.substr(7));
  }
  void quit() override { quits++; }
  base::Queue<std::string> pages{8};
  std::mutex mu;
  std::vector<std::string> opened;
  std::atomic<int> quits{0};
};

const card::part* partOf(const card::view& v, partKind kind, int nth = 0) {
  for (const card::part& p : v.parts)
    if (p.kind == kind && nth-- == 0) return &p;
  return nullptr;
}
std::string textOf(const card::view& v, partKind kind, int nth = 0) {
  const card::part* p = partOf(v, kind, nth);
  return p ? p->text : "";
}
// The asking view: the only one with the browser sign-in button.
bool asking(const card::view& v) {
  for (const card::part& p : v.parts)
    if (p.kind == partKind::accent && p.text == tr::T("Войти через браузер")) return true;
  return false;
}
auto titled(std::string_view key) {
  return [t = tr::T(key)](const card::view& v) { return textOf(v, partKind::title) == t; };
}

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tr::Set("en"));
    status().set("");
    ASSERT_NO_FATAL_FAILURE(klq::testing::StartTestServer("klq-flows-test-", dir, srv, token));
    ASSERT_TRUE(reg.create(host::hive::user, clsidKey()));
  }
  void TearDown() override {
    cancel();
    if (loop.joinable()) loop.join();
    sim->Stop();
    if (srv) {
      EXPECT_FALSE(srv->Stop());
    }
    status().setWindow(nullptr);
    (void)status().take();
    browser.reset();
    tr::Set("ru");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void start() {
    loop = std::thread([this] { run(ctx, a, host); });
  }
  static bool eventually(const std::function<bool()>& pred) { return klq::testing::eventually(pred); }
  bool statusIs(const std::string& key) {
    return eventually([&] { return status().key() == key; });
  }
  // Signed in as ann with the token the server gave, then the session's first pass.
  void signedInAsAnn() {
    ASSERT_FALSE(srv->Put("ann", "notes.txt", "notes"));
    a.setConfig({.Base = srv->Base(), .Login = "ann", .token = token});
    start();
    ASSERT_TRUE(statusIs("Всё обновлено"));
    ASSERT_TRUE(sim->Look(at("notes.txt")));
  }
  // The server stops taking ann's token but keeps the device's files: the sign-in window offers
  // ann's account again.
  void refusedByTheServer() {
    auto devices = srv->Devices("ann");
    ASSERT_TRUE(devices && !devices->empty());
    ASSERT_FALSE(srv->Disconnect(devices->back().id, false, "password changed"));
    auto [limit, stop] = base::WithTimeout(base::Context(), 30s);
    ASSERT_TRUE(clock.WaitForTimers(limit, 2));
    stop();
    clock.Advance(20s);
    ASSERT_TRUE(cards.wait("signin", titled("Войдите ещё раз")));
  }
  void signInAgainAs(const std::string& login, bool kept);
  // Presses "Войти через браузер" and waits for the next view after it.
  std::optional<card::view> go(const std::string& typed, const std::function<bool(const card::view&)>& until) {
    if (!cards.press("signin", partKind::accent, typed)) return std::nullopt;
    auto got = cards.wait("signin", until);
    if (!got) return std::nullopt;
    return got->first;
  }
  // What the asking view shows once the attempt started by pressing its button has failed.
  std::string problemAfter(const std::string& typed, const std::function<void()>& meanwhile = nullptr) {
    const int before = cards.shows("signin");
    if (!cards.press("signin", partKind::accent, typed)) return "no button";
    if (meanwhile) meanwhile();
    auto got = cards.wait("signin", asking, before);
    return got ? textOf(got->first, partKind::warning) : "no asking view; log: " + ::testing::PrintToString(log.all());
  }

  // Headless Chromium, or a skip when it is not installed.
  bool openBrowser() {
    const std::string bin = klq::testing::FindChromium();
    if (bin.empty()) return false;
    deadline = klq::testing::Clock::now() + 90s;
    browser = std::make_unique<klq::testing::Browser>();
    std::filesystem::create_directories(dir / "profile");
    EXPECT_TRUE(browser->Start(bin, (dir / "profile").string()));
    auto target = browser->Call("Target.createTarget", {{"url", "about:blank"}}, "", deadline);
    EXPECT_TRUE(target.is_object()) << "chromium did not answer on its DevTools pipe";
    if (!target.is_object()) return false;
    auto attached =
        browser->Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, "", deadline);
    page = attached["sessionId"];
    browser->Call("Page.enable", klq::testing::Json::object(), page, deadline);
    return true;
  }
  klq::testing::Json eval(const std::string& js) { return browser->Eval(page, js, deadline); }
  bool waitFor(const std::string& cond) { return browser->WaitFor(page, cond, deadline); }
  // The page the client opened, in the browser: sign in as login and confirm.
  void confirmInBrowser(const std::string& login, const std::string& password) {
    auto [limit, stop] = base::WithTimeout(base::Context(), 30s);
    auto url = desk.pages.Recv(limit);
    stop();
    ASSERT_TRUE(url) << "the client opened no page";
    ASSERT_TRUE(url->starts_with(srv->Base() + "/?")) << *url;
    browser->Call("Page.navigate", {{"url", *url}}, page, deadline);
    ASSERT_TRUE(waitFor("document.getElementById('password')")) << "no login form";
    eval("document.getElementById('login-name').value = '" + login + "';" +
         "document.getElementById('password').value = '" + password + "';" +
         "document.getElementById('signin').click(); true");
    ASSERT_TRUE(waitFor("document.getElementById('connect')")) << "no confirmation page";
    eval("document.getElementById('connect').click(); true");
  }
  size_t liveDevices(const std::string& login) {
    auto d = srv->Devices(login);
    size_t n = 0;
    if (d)
      for (const auto& x : *d) n += !x.gone;
    return n;
  }
  std::string configFile() {
    auto text = base::ReadWholeFile(a.configPath());
    return text ? *text : "";
  }

  test::scratch s;            // the data folder
  std::filesystem::path dir;  // the server's, and the browser's profile
  std::unique_ptr<server::Server> srv;
  std::string token;
  caughtLog log;
  std::shared_ptr<winsys::Sim> sim = std::make_shared<winsys::Sim>();
  host::memRegistry reg;
  explorer ex{reg, [] { return base::Result<std::string>("S-1-5-21-7"); }, [] {}, s.path(), appIcon()};
  base::ManualClock clock{std::chrono::system_clock::now()};  // the session's tickers
  base::ManualClock tries;                                    // the attempts' time limits
  sessionHost host{.sys = sim, .ex = &ex, .clock = &clock};
  browserDesk desk;
  memCards cards;
  memAutostart autostart;
  std::unique_ptr<Flows> flows = cardFlows({.cards = cards,
                                            .autostart = autostart,
                                            .wipe = [this](app& x) { wipe(x, host, nullptr, nullptr); },
                                            .clock = &tries});
  app a{kRoot, s.path("state.json"), s.path(), desk, *flows};
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread loop;
  std::unique_ptr<klq::testing::Browser> browser;
  std::string page;
  klq::testing::Clock::time_point deadline;
  Flow() { std::tie(ctx, cancel) = base::WithCancel(base::Context()); }
};

#define NEED_CHROMIUM()                                                                        \
  do {                                                                                         \
    if (!openBrowser()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)"; \
  } while (0)

// A first sign-in: the address typed, the probe, the server's page in the browser, the code
// exchange, the welcome; the token is kept protected, and the program now starts with Windows.
TEST_F(Flow, FirstSignInThroughTheBrowserToTheWelcome) {
  NEED_CHROMIUM();
  start();
  auto first = cards.wait("signin", asking);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, "KL&Q");
  EXPECT_EQ(textOf(first->first, partKind::title), "Sign in to KL&Q");
  ASSERT_TRUE(partOf(first->first, partKind::field));
  EXPECT_EQ(partOf(first->first, partKind::field)->value, "");
  EXPECT_EQ(status().key(), "Вход не выполнен");

  a.command("connect");  // a tray click while the window is open
  ASSERT_TRUE(eventually([&] { return cards.raises["signin"] == 1; }));
  EXPECT_EQ(cards.opened["signin"], 1);

  ASSERT_TRUE(go(srv->Base(), titled("Подтвердите вход в браузере")));
  EXPECT_EQ(status().key(), "Жду подтверждения в браузере");
  ASSERT_NO_FATAL_FAILURE(confirmInBrowser("ann", "pw"));
  auto welcome = cards.wait("signin", titled("Компьютер подключён"));
  ASSERT_TRUE(welcome);
  EXPECT_EQ(partOf(welcome->first, partKind::row, 0)->value, "ann");
  EXPECT_EQ(partOf(welcome->first, partKind::row, 1)->value, srv->Base());

  const config c = a.cfg();
  EXPECT_EQ(c.Base, srv->Base());
  EXPECT_EQ(c.Login, "ann");
  ASSERT_FALSE(c.token.empty());
  const std::string file = configFile();
  EXPECT_EQ(file.find(c.token), std::string::npos) << "the token is on disk in the clear";
  EXPECT_EQ(loadConfig(a.configPath(), [&](std::string_view d, bool dec) { return desk.protect(d, dec); }).token,
            c.token);
  EXPECT_TRUE(autostart.is);
  dc::API api{.Base = c.Base, .Token = c.token, .HTTP = dc::NewHTTP()};
  auto dev = api.ThisDevice(base::Context::Background());
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->Name, host::computerName());

  ASSERT_TRUE(statusIs("Всё обновлено")) << "the session runs with the new token";
  ASSERT_TRUE(cards.press("signin", "Открыть папку KL&Q"));
  ASSERT_TRUE(cards.waitGone("signin"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(desk.mu);
    return desk.opened.back() == kRoot;
  }));
}

// Addresses that lead nowhere: each gets its text in the user's language, the window asks again
// with what was typed, and no token is stored.
TEST_F(Flow, BadAddressesAreToldAndNothingIsStored) {
  auto listen = [](net::Handler h) {
    auto s = net::Server::Listen("127.0.0.1:0");
    EXPECT_TRUE(s);
    (*s)->Fallback(std::move(h));
    (*s)->Start();
    return std::move(*s);
  };
  auto web = listen([](net::ServerRequest&, net::ResponseWriter& w) {
    w.headers.Set("Content-Type", "text/html");
    (void)w.Reply(200, "<!doctype html><p>a web site</p>");
  });
  auto missing = listen([](net::ServerRequest&, net::ResponseWriter& w) { (void)w.Reply(404, "not here"); });
  auto moved = listen([](net::ServerRequest&, net::ResponseWriter& w) {
    w.headers.Set("Location", "https://elsewhere.example/");
    (void)w.Reply(301, "");
  });
  auto silent = listen([](net::ServerRequest& r, net::ResponseWriter& w) {
    r.ctx.WaitFor(60s);  // until the client gives up
    (void)w.Reply(200, "{}");
  });
  // The attempt's time limit runs out while it waits on the probe or the browser.
  auto outOfTime = [&](std::string_view waiting) {
    // Once the window shows the attempt, the limit that runs is the attempt's.
    ASSERT_TRUE(cards.wait("signin", titled(waiting)));
    auto [limit, stop] = base::WithTimeout(base::Context(), 30s);
    ASSERT_TRUE(tries.WaitForTimers(limit, 1));
    stop();
    tries.Advance(kSignInLimit);
  };
  const std::string noAnswer = "The server does not respond. Check the address and your network connection.";
  const std::string notKLQ = "KL&Q does not respond at this address. Check the address.";
  struct Case {
    std::string name, typed, want;
    std::string lapse{};  // the time runs out in the view of this title
  };
  const Case cases[] = {
      {"empty", "", "Enter the server address."},
      {"not a URL", "http://exa mple", "The server address does not look right."},
      {"a web site", "http://" + web->Address(), noAnswer},
      {"not KL&Q", "http://" + missing->Address(), notKLQ},
      {"a redirect", "http://" + moved->Address(), notKLQ},
      {"no answer in time", "http://" + silent->Address(), noAnswer, "Подключаюсь…"},
      {"not confirmed in time", srv->Base(), "Sign-in was not confirmed within 10 minutes. Please try again.",
       "Подтвердите вход в браузере"},
  };
  start();
  ASSERT_TRUE(cards.wait("signin", asking));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> meanwhile;
    if (!c.lapse.empty()) meanwhile = [&] { outOfTime(c.lapse); };
    EXPECT_EQ(problemAfter(c.typed, meanwhile), c.want);
    auto v = cards.wait("signin", asking);
    ASSERT_TRUE(v);
    EXPECT_EQ(partOf(v->first, partKind::field)->value, card::shownAddress(c.typed)) << "what was typed stays";
    EXPECT_EQ(status().key(), "Вход не выполнен");
  }
  // In a language whose catalog ends these sentences otherwise, the same failures get its texts.
  ASSERT_TRUE(tr::Set("ja"));
  EXPECT_EQ(problemAfter("http://" + missing->Address()), tr::T("По этому адресу не отвечает KL&Q. Проверьте адрес."));
  EXPECT_EQ(problemAfter("http://" + web->Address()),
            tr::T("Сервер не отвечает. Проверьте адрес и подключение к сети."));

  EXPECT_EQ(a.cfg().token, "");
  EXPECT_FALSE(std::filesystem::exists(a.configPath())) << "nothing was saved";
  EXPECT_EQ(liveDevices("ann"), 1u) << "only the test's own device";
  EXPECT_FALSE(autostart.is);
}

// "Отмена" while the code is being exchanged: the window asks again, and the token that still
// comes is given back, so the server keeps no device for it and nothing is stored.
TEST_F(Flow, CancelWhileSigningInGivesTheTokenBack) {
  NEED_CHROMIUM();
  start();
  ASSERT_TRUE(cards.wait("signin", asking));
  // The token's request is held until the window has gone back.
  auto held = std::make_shared<net::testing::Gate>();
  srv->Inject({.path = "/api/devices/token", .hold = [held](const base::Context& ctx) { held->Wait(ctx); }});
  ASSERT_TRUE(go(srv->Base(), titled("Подтвердите вход в браузере")));
  ASSERT_NO_FATAL_FAILURE(confirmInBrowser("bob", "pw"));
  ASSERT_TRUE(eventually([&] { return srv->Hits("POST", "/api/devices/token") > 0; }));
  ASSERT_TRUE(cards.press("signin", "Отмена"));
  ASSERT_TRUE(cards.wait("signin", asking));
  held->Open();
  // A hit counts when the request arrives: the device goes once it has been handled.
  ASSERT_TRUE(eventually([&] { return srv->Hits("DELETE", "/api/device") == 1; })) << "given back";
  EXPECT_TRUE(eventually([&] { return liveDevices("bob") == 0; }));
  ASSERT_TRUE(cards.wait("signin", asking)) << "the window stays on the asking view";
  EXPECT_EQ(a.cfg().token, "");
  EXPECT_FALSE(std::filesystem::exists(a.configPath()));
}

// The result of an attempt the user has left behind never reaches the window, and its token is
// given back: here the sign-in ends in the browser while the window is still busy, and "Отмена"
// is handled first.
TEST_F(Flow, ALeftBehindAttemptsTokenIsGivenBack) {
  NEED_CHROMIUM();
  start();
  ASSERT_TRUE(cards.wait("signin", asking));
  cards.holdBack(titled("Подтвердите вход в браузере"));
  ASSERT_TRUE(cards.press("signin", partKind::accent, srv->Base()));
  ASSERT_TRUE(cards.waitHeld()) << "the window is busy showing the confirmation view";
  ASSERT_NO_FATAL_FAILURE(confirmInBrowser("bob", "pw"));
  ASSERT_TRUE(waitFor("location.pathname == '/connected' && document.getElementById('title')"));
  ASSERT_EQ(liveDevices("bob"), 1u) << "the attempt has its token";
  cards.now = true;
  ASSERT_TRUE(cards.press("signin", "Отмена"));
  cards.release();

  ASSERT_TRUE(eventually([&] { return liveDevices("bob") == 0; })) << "given back";
  EXPECT_EQ(srv->Hits("DELETE", "/api/device"), 1);
  auto v = cards.wait("signin", asking);
  ASSERT_TRUE(v);
  EXPECT_EQ(textOf(v->first, partKind::warning), "");
  EXPECT_EQ(a.cfg().token, "");
  EXPECT_FALSE(std::filesystem::exists(a.configPath()));
}

// After the server refused the token the window offers the known account; signing in as the same
// account keeps the local copies, as another one removes them first.
void Flow::signInAgainAs(const std::string& login, bool kept) {
  ASSERT_FALSE(srv->Put("bob", "bobs.txt", "bob's"));
  ASSERT_NO_FATAL_FAILURE(signedInAsAnn());
  ASSERT_NO_FATAL_FAILURE(refusedByTheServer());
  auto again = cards.wait("signin", asking);
  ASSERT_TRUE(again);
  EXPECT_FALSE(partOf(again->first, partKind::field)) << "no address field for a known account";
  EXPECT_EQ(partOf(again->first, partKind::row, 0)->value, srv->Base());
  EXPECT_EQ(partOf(again->first, partKind::row, 1)->value, "ann");
  EXPECT_TRUE(sim->Look(at("notes.txt")));

  ASSERT_TRUE(go("whatever the field says", titled("Подтвердите вход в браузере"))) << "the stored address";
  ASSERT_NO_FATAL_FAILURE(confirmInBrowser(login, "pw"));
  ASSERT_TRUE(cards.wait("signin", titled("Компьютер подключён")));
  EXPECT_EQ(a.cfg().Login, login);
  EXPECT_EQ(bool(sim->Look(at("notes.txt"))), kept);
  EXPECT_EQ(autostart.sets, 0) << "not a first sign-in";
  const std::string mine = kept ? "notes.txt" : "bobs.txt";
  EXPECT_TRUE(eventually([&] { return bool(sim->Look(at(mine))); })) << "the new session runs";
}

TEST_F(Flow, SigningInAgainAsTheSameAccountKeepsTheCopies) {
  NEED_CHROMIUM();
  signInAgainAs("ann", true);
}

TEST_F(Flow, SigningInAsAnotherAccountRemovesTheCopiesFirst) {
  NEED_CHROMIUM();
  signInAgainAs("bob", false);
}

// Signing out from the question: after the last pass the server forgets the device,
// the copies, the state and the account go, starting with Windows is off, and the sign-in window
// comes back with the server's address.
TEST_F(Flow, SignOutFromTheQuestionToTheSignInWindow) {
  ASSERT_NO_FATAL_FAILURE(signedInAsAnn());
  autostart.is = true;

  flows->askLeave(a);
  auto q = cards.wait("leave", titled("Выйти из учётной записи?"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->second, "KL&Q");
  EXPECT_EQ(partOf(q->first, partKind::row, 0)->value, "ann");
  EXPECT_EQ(partOf(q->first, partKind::row, 1)->value, srv->Base());
  EXPECT_FALSE(partOf(q->first, partKind::warning)) << "nothing in the folder is missing on the server";
  flows->askLeave(a);  // chosen twice: the open question comes to the front
  EXPECT_EQ(cards.opened["leave"], 1);
  EXPECT_EQ(cards.raises["leave"], 1);

  ASSERT_TRUE(cards.press("leave", "Выйти"));
  auto going = cards.wait("leave", titled("Выхожу…"));
  ASSERT_TRUE(going);
  EXPECT_FALSE(partOf(going->first, partKind::plain));
  ASSERT_TRUE(going->first.escape) << "Esc does not dismiss it";
  ASSERT_TRUE(cards.waitGone("leave"));
  auto back = cards.wait("signin", asking);
  ASSERT_TRUE(back) << "the sign-in window opens again";
  EXPECT_EQ(textOf(back->first, partKind::title), "Sign in to KL&Q");
  EXPECT_EQ(partOf(back->first, partKind::field)->value, srv->Base());

  EXPECT_TRUE(log.has("signed out"));
  EXPECT_TRUE(log.has("signed out"));
  EXPECT_EQ(liveDevices("ann"), 0u);
  EXPECT_FALSE(sim->Look(at("notes.txt")));
  EXPECT_FALSE(std::filesystem::exists(s.dir / "state.json"));
  EXPECT_FALSE(reg.has(host::hive::user, clsidKey()));
  const config c = a.cfg();
  EXPECT_EQ(c.Base, srv->Base());
  EXPECT_EQ(c.Login, "");
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(configFile(), encodeConfig({.Base = srv->Base()}));
  EXPECT_FALSE(autostart.is);
  EXPECT_EQ(desk.quits, 0);
}

// The uninstaller's request while the sign-in window is open: the window goes, the copies go,
// and the program quits. The sign-out question meanwhile warns about what was not sent.
TEST_F(Flow, UninstallWhileTheSignInWindowIsOpen) {
  ASSERT_NO_FATAL_FAILURE(signedInAsAnn());
  ASSERT_NO_FATAL_FAILURE(refusedByTheServer());
  flows->askLeave(a);
  auto q = cards.wait("leave", titled("Выйти из учётной записи?"));
  ASSERT_TRUE(q);
  EXPECT_EQ(textOf(q->first, partKind::warning),
            tr::T("Изменения, которые ещё не отправлены на сервер, останутся в папке KL&Q."));
  ASSERT_TRUE(cards.press("leave", "Отмена"));
  ASSERT_TRUE(cards.waitGone("leave"));

  std::thread([this] { a.uninstall(); }).detach();
  ASSERT_TRUE(cards.waitGone("signin"));
  ASSERT_TRUE(eventually([&] { return desk.quits == 1; }));
  EXPECT_FALSE(sim->Look(at("notes.txt")));
  EXPECT_FALSE(std::filesystem::exists(s.dir / "state.json"));
  EXPECT_EQ(a.cfg().Login, "");
  EXPECT_EQ(cards.opened["signin"], 1) << "no sign-in window after leaving for good";
}

// The about box: version, system, and the account and server only while one is known.
TEST_F(Flow, AboutShowsVersionSystemAccountAndServer) {
  using kv = std::pair<std::string, std::string>;
  struct Case {
    config c;
    size_t rows;
  };
  const Case cases[] = {{{.Base = "https://files.example", .Login = "ann", .token = "t"}, 4},
                        {{.Base = "https://files.example"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c.Login);
    a.setConfig(c.c);
    flows->about(a);
    auto box = cards.wait("about", titled("KL&Q"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->second, "About");
    std::vector<std::pair<std::string, std::string>> rows;
    for (const card::part& p : box->first.parts)
      if (p.kind == partKind::row) rows.emplace_back(p.text, p.value);
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows[0], kv("Version", "0.4.0"));
    EXPECT_EQ(rows[1], kv("System", host::systemName()));
    if (c.rows == 4) {
      EXPECT_EQ(rows[2], kv("Server", "files.example"));
      EXPECT_EQ(rows[3], kv("Account", "ann"));
    }
    flows->about(a);
    EXPECT_EQ(cards.opened["about"], &c == cases ? 1 : 2) << "an open box comes to the front";
    ASSERT_TRUE(cards.press("about", "Закрыть"));
    ASSERT_TRUE(cards.waitGone("about"));
  }
}

}  // namespace
}  // namespace klq::app
