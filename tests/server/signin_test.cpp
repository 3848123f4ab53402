// The connect page as a browser sees it, at the HTTP level: sign in, confirm or refuse, and the
// one-time code exchanged with the verifier.
#include <regex>

#include "server/crypto.h"
#include "tests/server/fixture.h"

namespace klq::server::testing {
namespace {

class SigninTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    verifier_ = Secret();
    challenge_ = Base64Url(Sha256Of(verifier_));
    ask_ = Q({{"challenge", challenge_}, {"connect", "1"}, {"name", "Рабочий <ПК>"}, {"os", "Windows 11 Pro"},
              {"port", "5555"}, {"state", "the-state"}});
  }

  // One browser: keeps its cookie, sends forms.
  Reply Browse(const std::string& method, const std::string& target, const std::string& form = "") {
    net::Request req;
    req.method = method;
    req.url = srv_->Base() + target;
    if (!cookie_.empty()) req.headers.Add("Cookie", cookie_);
    if (!forwarded_.empty()) req.headers.Add("X-Forwarded-For", forwarded_);
    if (method == "POST") req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.body = form;
    auto resp = client_->Send(base::Context::Background(), std::move(req));
    Reply r;
    if (!resp) return r;
    r.status = resp->status;
    r.headers = resp->headers;
    r.body = net::ReadAll(*resp->body).value_or("");
    std::string set(r.headers.Get("Set-Cookie"));
    if (!set.empty()) cookie_ = set.substr(0, set.find(';'));
    return r;
  }
  std::string forwarded_;  // X-Forwarded-For, when set
  static std::string Csrf(const std::string& page) {
    std::smatch m;
    if (std::regex_search(page, m, std::regex("name=\"csrf\" value=\"([^\"]+)\""))) return m[1];
    return "";
  }
  net::Values Form(const std::string& csrf) {
    net::Values v = ask_;
    v.Add("csrf", csrf);
    return v;
  }
  // Signs in and returns the confirmation page.
  Reply SignIn() {
    Reply login = Browse("GET", "/?" + ask_.Encode());
    net::Values f = Form(Csrf(login.body));
    f.Add("login", "alice");
    f.Add("password", "alice-pw");
    Reply posted = Browse("POST", "/", f.Encode());
    EXPECT_EQ(posted.status, 303);
    return Browse("GET", std::string(posted.headers.Get("Location")));
  }
  static net::Values CallbackQuery(const Reply& r) {
    std::string loc(r.headers.Get("Location"));
    EXPECT_TRUE(loc.starts_with("http://127.0.0.1:5555/connected?")) << loc;
    return net::ParseQuery(loc.substr(loc.find('?') + 1));
  }

  std::shared_ptr<net::Client> client_ = net::NewClient();
  std::string cookie_, verifier_, challenge_;
  net::Values ask_;
};

TEST_F(SigninTest, ConfirmIssuesACodeForTheVerifier) {
  Reply login = Browse("GET", "/?" + ask_.Encode());
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("name=\"login\""), std::string::npos);
  EXPECT_NE(login.body.find("name=\"password\""), std::string::npos);
  EXPECT_EQ(login.headers.Get("X-Frame-Options"), "DENY");
  std::string set(login.headers.Get("Set-Cookie"));
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Lax"), std::string::npos);

  Reply confirm = SignIn();
  EXPECT_EQ(confirm.status, 200);
  EXPECT_NE(confirm.body.find("Подключить"), std::string::npos);
  EXPECT_NE(confirm.body.find("Рабочий &lt;ПК&gt;"), std::string::npos);  // escaped, never raw
  EXPECT_EQ(confirm.body.find("<ПК>"), std::string::npos);
  EXPECT_NE(confirm.body.find("Windows 11 Pro"), std::string::npos);

  net::Values f = Form(Csrf(confirm.body));
  f.Add("action", "connect");
  Reply done = Browse("POST", "/", f.Encode());
  ASSERT_EQ(done.status, 303);
  net::Values cb = CallbackQuery(done);
  EXPECT_EQ(cb.Get("state"), "the-state");
  std::string code = cb.Get("code");
  ASSERT_FALSE(code.empty());

  Http api(srv_->Base(), "");
  Reply t = api.Post("/api/devices/token", {}, {{"code", code}, {"verifier", verifier_}});
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.json()["login"], "alice");
  Http dev(srv_->Base(), t.json()["token"]);
  Json d = dev.Get("/api/device").json();
  EXPECT_EQ(d["name"], "Рабочий <ПК>");
  EXPECT_EQ(d["os"], "Windows 11 Pro");
  // A code works once.
  EXPECT_EQ(api.Post("/api/devices/token", {}, {{"code", code}, {"verifier", verifier_}}).status, 400);
}

TEST_F(SigninTest, RefusalsAndForgeries) {
  Reply confirm = SignIn();
  std::string csrf = Csrf(confirm.body);
  Http api(srv_->Base(), "");

  // The wrong verifier is refused, and the code is spent by the attempt.
  net::Values f = Form(csrf);
  f.Add("action", "connect");
  std::string code = CallbackQuery(Browse("POST", "/", f.Encode())).Get("code");
  Reply bad = api.Post("/api/devices/token", {}, {{"code", code}, {"verifier", Secret()}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.json()["error"].is_string());
  EXPECT_EQ(api.Post("/api/devices/token", {}, {{"code", code}, {"verifier", verifier_}}).status, 400);

  // A code outlives its few minutes only unused.
  std::string late = CallbackQuery(Browse("POST", "/", f.Encode())).Get("code");
  now_ += 3600;
  EXPECT_EQ(api.Post("/api/devices/token", {}, {{"code", late}, {"verifier", verifier_}}).status, 400);
  now_ -= 3600;

  // Refusal: back to the client with an error and no code.
  net::Values no = Form(csrf);
  no.Add("action", "refuse");
  net::Values cb = CallbackQuery(Browse("POST", "/", no.Encode()));
  EXPECT_FALSE(cb.Get("error").empty());
  EXPECT_EQ(cb.Get("state"), "the-state");
  EXPECT_FALSE(cb.Has("code"));

  // Without the page's form token nothing happens.
  net::Values forged = Form("forged");
  forged.Add("action", "connect");
  Reply r = Browse("POST", "/", forged.Encode());
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(r.headers.Has("Location"));

  // A wrong password shows the form again.
  cookie_.clear();
  Reply fresh = Browse("GET", "/?" + ask_.Encode());
  net::Values wrong = Form(Csrf(fresh.body));
  wrong.Add("login", "alice");
  wrong.Add("password", "nope");
  Reply again = Browse("POST", "/", wrong.Encode());
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("name=\"password\""), std::string::npos);
  EXPECT_FALSE(again.headers.Has("Location"));
}

TEST_F(SigninTest, OnlyLoopbackCallbacks) {
  for (const char* port : {"80@evil.example", "5555/x", "0", "65536", "-1", "", "5555.example.com"}) {
    net::Values a = ask_;
    a.Set("port", port);
    Reply r = Browse("GET", "/?" + a.Encode());
    EXPECT_EQ(r.status, 400) << port;
    EXPECT_EQ(r.body.find("name=\"login\""), std::string::npos) << port;
  }
  net::Values a = ask_;
  a.Set("challenge", "short");
  EXPECT_EQ(Browse("GET", "/?" + a.Encode()).status, 400);
}

// Behind a reverse proxy every request comes from the proxy: with the proxy trusted, the address it
// forwards is the client's, for the password throttle, the admin API's loopback rule and the
// access log; without, the header is nobody's word.
TEST_F(SigninTest, BehindATrustedProxyTheForwardedAddressIsTheClients) {
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto log = std::make_shared<Log>();
  access_log_ = [log](std::string_view line) {
    std::lock_guard lock(log->mu);
    log->lines.emplace_back(line);
  };
  trusted_ = {"127.0.0.1"};
  Restart();
  auto post = [&](const std::string& login, const std::string& password) {
    cookie_.clear();
    net::Values f = Form(Csrf(Browse("GET", "/?" + ask_.Encode()).body));
    f.Add("login", login);
    f.Add("password", password);
    return Browse("POST", "/", f.Encode()).status;
  };
  forwarded_ = "198.51.100.1, 203.0.113.5";  // the client's own claim, then what the proxy saw
  for (int i = 0; i < 6; i++) EXPECT_EQ(post("guess" + std::to_string(i), "wrong"), 200) << i;
  EXPECT_EQ(post("guess6", "wrong"), 429);
  forwarded_ = "203.0.113.6";
  EXPECT_NE(post("bob", "bob-pw"), 429) << "another client behind the same proxy";
  Http admin(srv_->Base(), "admin-secret");
  EXPECT_EQ(admin.Post("/admin/expire", {}, Json::object(), {{"X-Forwarded-For", "203.0.113.6"}}).status, 404);
  EXPECT_EQ(admin.Post("/admin/expire", {}, Json::object()).status, 200);

  trusted_.clear();
  Restart();  // every line of the first server is written once it stopped
  {
    std::lock_guard lock(log->mu);
    ASSERT_GE(log->lines.size(), 2u);
    EXPECT_NE(log->lines[1].find("203.0.113.5 \"POST /\" 200 "), std::string::npos) << log->lines[1];
    EXPECT_NE(log->lines.back().find("127.0.0.1 \"POST /admin/expire\" 200 "), std::string::npos);
    for (const auto& l : log->lines) EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
  }
  admin.SetBase(srv_->Base());
  EXPECT_EQ(admin.Post("/admin/expire", {}, Json::object(), {{"X-Forwarded-For", "203.0.113.6"}}).status, 200);
}

}  // namespace
}  // namespace klq::server::testing
