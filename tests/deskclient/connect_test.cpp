// The browser sign-in against klq-server in the test's process, with the test playing the
// browser over plain HTTP: the loopback pages, the callback, the code exchange and their failures;
// and the probe that comes before it.
#include "deskclient/connect.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/queue.h"
#include "base/url.h"
#include "deskclient/api.h"
#include "deskclient/records.h"
#include "net/gate.h"
#include "server/core.h"
#include "support/eventually.h"
#include "tests/server/fixture.h"
#include "tr/tr.h"

namespace klq::dc {
namespace {

using namespace std::chrono_literals;
using server::testing::Http;
using server::testing::Reply;

// One Connect on a thread of its own; the URLs it opens arrive in `opened`.
class Attempt {
 public:
  explicit Attempt(std::string base, Error openFails = {}) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 60s);
    cancel_ = cancel;
    t_ = std::thread([this, ctx, base, openFails] {
      out_ = Connect(ctx, NewHTTP(), base, "DESKTOP-7", "Windows 11 Pro", [this, openFails](const std::string& url) {
        (void)opened_.TrySend(url);
        return openFails;
      });
    });
  }
  ~Attempt() {
    cancel_();
    if (t_.joinable()) t_.join();
  }
  // The first URL handed to the browser.
  std::string url() {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10s);
    auto u = opened_.Recv(ctx);
    cancel();
    return u ? *u : "";
  }
  Result<Connected> result() {
    t_.join();
    return *out_;
  }
  void cancel() { cancel_(); }

 private:
  base::Queue<std::string> opened_{4};
  base::CancelFunc cancel_;
  std::optional<Result<Connected>> out_;
  std::thread t_;
};

net::Values queryOf(const std::string& url) {
  auto u = base::ParseURL(url);
  return u ? net::ParseQuery(u->raw_query) : net::Values{};
}

std::string portOf(const std::string& url) {
  auto u = base::ParseURL(url);
  return u ? u->port : "";
}

class ConnectTest : public server::testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    tr::Set("ru");
  }
  void TearDown() override {
    tr::Set("ru");
    ServerTest::TearDown();
  }
  // The code the server issues once alice confirms in the browser.
  std::string confirm(const net::Values& ask) {
    auto user = srv_->core().UserByLogin("alice");
    EXPECT_TRUE(user);
    auto code = srv_->core().IssueCode(user->id, ask.Get("challenge"), ask.Get("name"), ask.Get("os"));
    EXPECT_TRUE(code);
    return code ? *code : "";
  }
  // The browser's request to our loopback server; a body is a form.
  static Reply local(const std::string& port, const std::string& method, const std::string& path,
                     const net::Values& q = {}, const std::string& body = "", net::Headers h = {}) {
    net::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + port + path + (q.empty() ? "" : "?" + q.Encode());
    for (auto& x : h) req.headers.Add(x.name, x.value);
    if (!body.empty()) req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.body = body;
    Reply r;
    auto resp = net::NewClient()->Send(Context::Background(), std::move(req));
    if (!resp) {
      r.status = -1;
      return r;
    }
    r.status = resp->status;
    r.headers = resp->headers;
    r.body = net::ReadAll(*resp->body).value_or("");
    return r;
  }
  size_t devices() {
    auto d = srv_->Devices("alice");
    return d ? d->size() : 0;
  }
};

TEST_F(ConnectTest, SignsInWithAKnownServer) {
  const size_t before = devices();
  Attempt run(srv_->Base());
  const std::string url = run.url();
  ASSERT_TRUE(url.starts_with(srv_->Base() + "/?challenge=")) << url;
  net::Values ask = queryOf(url);
  std::vector<std::string> keys;
  for (auto& [k, v] : ask.Pairs()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"challenge", "connect", "name", "os", "port", "state"}));
  EXPECT_NE(url.find("&os=Windows+11+Pro&"), std::string::npos) << "blanks as plus signs: " << url;
  EXPECT_EQ(ask.Get("challenge").size(), 43u);
  EXPECT_EQ(ask.Get("state").size(), 43u);

  Reply r = local(ask.Get("port"), "GET", "/connected", server::testing::Q({{"state", ask.Get("state")}, {"code", confirm(ask)}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Компьютер подключён"), std::string::npos) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<html lang=\"ru\" dir=\"ltr\">"), std::string::npos);

  auto got = run.result();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Base, srv_->Base());
  EXPECT_EQ(got->Login, "alice");
  EXPECT_EQ(devices(), before + 1);
  Http dev(srv_->Base(), got->Token);
  EXPECT_EQ(dev.Get("/api/device").json()["name"], "DESKTOP-7") << "the challenge matched the verifier";
  EXPECT_EQ(local(ask.Get("port"), "GET", "/connected").status, -1) << "the loopback server is gone";
}

// Requests that must not end the attempt: another Host, a bad address on the start page, another
// state (by its last character). The right callback afterwards still succeeds.
TEST_F(ConnectTest, RefusedRequestsLeaveTheAttemptRunning) {
  ASSERT_TRUE(tr::Set("en"));
  Attempt run("");
  const std::string start = run.url();
  const std::string port = portOf(start);
  const std::string path = base::ParseURL(start)->path;
  ASSERT_TRUE(path.starts_with("/start/")) << start;
  EXPECT_EQ(path.size(), 7u + 43);

  Reply host = local(port, "GET", path, {}, "", {{"Host", "localhost:" + port}});
  EXPECT_EQ(host.status, 403);
  EXPECT_EQ(host.body, "\n") << "no page for another host";
  EXPECT_EQ(local(port, "GET", "/start/guess").status, 404);

  Reply form = local(port, "GET", path);
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("<h1 id=\"title\">Connect to KL&amp;Q</h1>"), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("name=\"server\""), std::string::npos);
  EXPECT_NE(form.body.find(">Continue</button>"), std::string::npos);

  Reply bad = local(port, "POST", path, {}, "server=");
  EXPECT_NE(bad.body.find("enter the server address"), std::string::npos) << bad.body;

  Reply chose = local(port, "POST", path, {}, "server=" + base::QueryEscape(srv_->Base()));
  ASSERT_EQ(chose.status, 303);
  std::string connect(chose.headers.Get("Location"));
  ASSERT_TRUE(connect.starts_with(srv_->Base() + "/?")) << connect;
  net::Values ask = queryOf(connect);
  const std::string code = confirm(ask);

  std::string wrong = ask.Get("state");
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  Reply other = local(port, "GET", "/connected", server::testing::Q({{"state", wrong}, {"code", code}}));
  EXPECT_EQ(other.status, 403);
  EXPECT_NE(other.body.find("This response belongs to a different connection."), std::string::npos) << other.body;

  Reply ok = local(port, "GET", "/connected", server::testing::Q({{"state", ask.Get("state")}, {"code", code}}));
  EXPECT_NE(ok.body.find("Computer connected"), std::string::npos) << ok.body;
  auto got = run.result();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Login, "alice");
}

// A second callback while the first one still exchanges its code finds the chosen server taken.
TEST_F(ConnectTest, SecondCallbackIsToldToStartAgain) {
  ASSERT_TRUE(tr::Set("en"));
  auto held = std::make_shared<net::testing::Gate>();
  srv_->Inject({.path = "/api/devices/token", .hold = [held](const base::Context& ctx) { held->Wait(ctx); }});
  Attempt run(srv_->Base());
  net::Values ask = queryOf(run.url());
  const auto q = server::testing::Q({{"state", ask.Get("state")}, {"code", confirm(ask)}});
  Reply first;
  std::thread t([&] { first = local(ask.Get("port"), "GET", "/connected", q); });
  ASSERT_TRUE(klq::testing::eventually([&] { return srv_->Hits("POST", "/api/devices/token") > 0; }));
  Reply second = local(ask.Get("port"), "GET", "/connected", q);
  held->Open();
  t.join();
  EXPECT_NE(second.body.find("Please start connecting again."), std::string::npos) << second.body;
  EXPECT_NE(first.body.find("Computer connected"), std::string::npos) << first.body;
  EXPECT_TRUE(run.result());
}

TEST_F(ConnectTest, CancelInTheBrowser) {
  Attempt run(srv_->Base());
  net::Values ask = queryOf(run.url());
  Reply r = local(ask.Get("port"), "GET", "/connected",
                  server::testing::Q({{"state", ask.Get("state")}, {"code", "x"}, {"error", "access_denied"}}));
  EXPECT_NE(r.body.find("Подключение отменено"), std::string::npos) << r.body;
  auto got = run.result();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrSignInCancelled) << got.error().Message();
  EXPECT_EQ(problemText(got.error()), "Вход отменён в браузере.");
}

// A token that arrives after the attempt was given up is handed back: the server forgets the device.
TEST_F(ConnectTest, LateTokenIsGivenBack) {
  const size_t before = devices();
  auto held = std::make_shared<net::testing::Gate>();
  srv_->Inject({.path = "/api/devices/token", .hold = [held](const base::Context& ctx) { held->Wait(ctx); }});
  Attempt run(srv_->Base());
  net::Values ask = queryOf(run.url());
  Reply page;
  std::thread browser([&] {
    page = local(ask.Get("port"), "GET", "/connected",
                 server::testing::Q({{"state", ask.Get("state")}, {"code", confirm(ask)}}));
  });
  ASSERT_TRUE(klq::testing::eventually([&] { return srv_->Hits("POST", "/api/devices/token") > 0; }));
  run.cancel();
  held->Open();
  auto got = run.result();
  browser.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrCanceled);
  EXPECT_EQ(srv_->Hits("DELETE", "/api/device"), 1);
  EXPECT_EQ(devices(), before);
}

// Failures of the token request reach the browser as "Не получилось" with their text, escaped, and
// end the attempt with that error. The second of two chosen servers is the one asked.
TEST_F(ConnectTest, FailedExchange) {
  auto fake = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(fake);
  std::string answer;
  int status = 200;
  (*fake)->Handle("POST", "/api/devices/token", [&](net::ServerRequest&, net::ResponseWriter& w) {
    w.headers.Set("Content-Type", "application/json");
    (void)w.Reply(status, answer);
  });
  (*fake)->Start();
  const std::string fakeBase = "http://" + (*fake)->Address();
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::string page;  // in the page, escaped
    std::function<bool(const Error&)> is;
  };
  const Case cases[] = {
      {"no token", 200, R"({"Token": "", "login": "alice"})", "сервер не выдал пропуск",
       [](const Error& e) { return e == ErrNoToken; }},
      {"not JSON", 200, "<html>", "token: the answer is not a JSON object", [](const Error&) { return true; }},
      {"refused with markup", 400, R"({"error": "<script>alert(1)</script> & more"})",
       "&lt;script&gt;alert(1)&lt;/script&gt; &amp; more",
       [](const Error& e) { return base::As<StatusError>(e) && base::As<StatusError>(e)->Code == 400; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    answer = c.answer;
    Attempt run("");
    const std::string start = run.url();
    const std::string port = portOf(start), path = base::ParseURL(start)->path;
    ASSERT_EQ(local(port, "POST", path, {}, "server=" + base::QueryEscape(srv_->Base())).status, 303);
    Reply second = local(port, "POST", path, {}, "server=" + base::QueryEscape(fakeBase));
    ASSERT_EQ(second.status, 303);
    net::Values ask = queryOf(std::string(second.headers.Get("Location")));
    Reply r = local(port, "GET", "/connected", server::testing::Q({{"state", ask.Get("state")}, {"code", "c"}}));
    EXPECT_NE(r.body.find("Не получилось"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.page), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    auto got = run.result();
    ASSERT_FALSE(got);
    EXPECT_TRUE(c.is(got.error())) << got.error().Message();
  }
  EXPECT_EQ(srv_->Hits("POST", "/api/devices/token"), 0) << "the first choice was replaced";
}

TEST_F(ConnectTest, BrowserDoesNotOpen) {
  const Error cause = base::New("no browser");
  Attempt run(srv_->Base(), cause);
  const std::string port = queryOf(run.url()).Get("port");
  auto got = run.result();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), cause));
  EXPECT_EQ(got.error().Message(), "не открылся браузер: no browser");
  EXPECT_EQ(local(port, "GET", "/connected").status, -1) << "the loopback server is stopped";
}

TEST_F(ConnectTest, NoConfirmationInTime) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300ms);
  auto got = Connect(ctx, NewHTTP(), srv_->Base(), "PC", "Windows", [](const std::string&) { return Error(); });
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrDeadline);
  ASSERT_TRUE(tr::Set("en"));
  EXPECT_EQ(problemText(got.error()), "Sign-in was not confirmed within 10 minutes. Please try again.");
}

TEST(Secrets, ChallengeAndComparison) {
  // RFC 7636, appendix B.
  EXPECT_EQ(challengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string a = secret(), b = secret();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_TRUE(sameSecret(a, a));
  EXPECT_FALSE(sameSecret(a, a.substr(0, 42)));
  EXPECT_FALSE(sameSecret(a, b));
  EXPECT_FALSE(sameSecret("", "x"));
  EXPECT_EQ(connectURL("https://f.example", "c", "PC 1", "Windows 11", 5000, "s"),
            "https://f.example/?challenge=c&connect=1&name=PC+1&os=Windows+11&port=5000&state=s");
}

// --- the probe ---

// Each bad address gets its own text in the user's language.
TEST_F(ConnectTest, ProbeTellsBadAddressesApart) {
  auto other = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(other);
  (*other)->Handle("GET", "/api/device", [](net::ServerRequest&, net::ResponseWriter& w) {
    w.headers.Set("Content-Type", "text/html");
    (void)w.Reply(200, "<html>a web site</html>");
  });
  (*other)->Start();
  auto moved = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(moved);
  (*moved)->Fallback([](net::ServerRequest&, net::ResponseWriter& w) {
    w.headers.Set("Location", "https://elsewhere.example/");
    (void)w.Reply(301, "");
  });
  (*moved)->Start();
  auto slow = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(slow);
  (*slow)->Fallback([](net::ServerRequest& r, net::ResponseWriter& w) {
    r.ctx.WaitFor(5s);
    (void)w.Reply(200, "{}");
  });
  (*slow)->Start();
  auto closed = net::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(closed);
  const std::string closedBase = "http://" + (*closed)->Address();
  closed->reset();

  ASSERT_TRUE(tr::Set("en"));
  auto [short_, cancel] = base::WithTimeout(Context::Background(), 500ms);
  EXPECT_FALSE(reach(Context::Background(), NewHTTP(), srv_->Base())) << "klq-server answers";
  struct Case {
    const char* name;
    Error err;
    std::string text;
  };
  const Case cases[] = {
      {"a web site", reach(Context::Background(), NewHTTP(), "http://" + (*other)->Address()),
       "The server does not respond. Check the address and your network connection."},
      {"not KL&Q (404)", reach(Context::Background(), NewHTTP(), srv_->Base() + "/nothing"),
       "KL&Q does not respond at this address. Check the address."},
      {"a redirect", reach(Context::Background(), NewHTTP(), "http://" + (*moved)->Address()),
       "KL&Q does not respond at this address. Check the address."},
      {"nothing listens", reach(Context::Background(), NewHTTP(), closedBase),
       "The server does not respond. Check the address and your network connection."},
      {"too slow", reach(short_, NewHTTP(), "http://" + (*slow)->Address()),
       "The server does not respond. Check the address and your network connection."},
  };
  cancel();
  for (const Case& c : cases) EXPECT_EQ(problemText(c.err), c.text) << c.name;
  // What the sign-in window makes of an address that is not one.
  auto notURL = CleanBase("http://exa mple");
  ASSERT_FALSE(notURL);
  EXPECT_EQ(upperFirst(notURL.error().Message()) + ".", "The server address does not look right.");
}

// The probe's texts are shown as they are, whatever punctuation a language ends them with; any
// other error is told as a failed connection.
TEST(Problem, DecidedByTheErrorNotItsText) {
  for (const char* lang : {"ru", "en", "ja", "zh-Hans", "zh-Hant", "th", "ar"}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(tr::Set(lang));
    EXPECT_EQ(problemText(ErrNoAnswer), ErrNoAnswer.Message());
    EXPECT_EQ(problemText(base::Errorf("sign-in: %w", ErrNotKLQ)), ErrNotKLQ.Message());
    EXPECT_EQ(problemText(ErrNoToken), tr::F("Не удалось подключиться: %v", ErrNoToken));
    EXPECT_EQ(problemText(base::Make<StatusError>(400, "code expired.", false)),
              tr::T("По этому адресу не отвечает KL&Q. Проверьте адрес."));
  }
  tr::Set("ru");
}

TEST(Problem, UpperFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"укажите адрес", "Укажите адрес"}, {"enter", "Enter"}, {"éa", "Éa"}, {"1a", "1a"}, {"ǆ", "Ǆ"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(upperFirst(in), want) << in;
}

}  // namespace
}  // namespace klq::dc
