#include "deskclient/connect.h"

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/text.h"
#include "deskclient/api.h"
#include "deskclient/records.h"
#include "tr/tr.h"

namespace klq::dc {

using namespace std::chrono_literals;

const Error ErrNoToken = tr::Error("сервер не выдал пропуск");
const Error ErrNotKLQ = tr::Error("По этому адресу не отвечает KL&Q. Проверьте адрес.");
const Error ErrNoAnswer = tr::Error("Сервер не отвечает. Проверьте адрес и подключение к сети.");

namespace {

// A Mustache template: the Text and Form sections appear only when page() sets them. The form has
// no action, so it posts back to the address it was loaded from, the secret start path.
const char* kPage = R"html(<!doctype html>
<html lang="{{Lang}}" dir="{{Dir}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KL&amp;Q</title>
<style>
body{margin:0;min-height:90vh;display:grid;place-items:center;background:#151f2c;color:#dce1e7;
font:16px/1.5 "Segoe UI",system-ui,sans-serif}
main{width:22rem;max-width:90vw}
h1{font-size:1.4rem}
label{display:block;margin:.6rem 0}
input{box-sizing:border-box;width:100%;margin-top:.3rem;padding:.45rem;border-radius:6px;border:1px solid #3a4859;
background:#1b2735;color:inherit;font:inherit}
button{border:0;border-radius:6px;padding:.5rem 1rem;background:#066fd1;color:#fff;font:inherit;cursor:pointer}
</style>
</head>
<body><main>
<h1 id="title">{{Title}}</h1>
{{#Text}}<p id="text">{{Text}}</p>{{/Text}}
{{#Form}}
<form method="post">
<label>{{Server}}<input type="text" name="server" id="server" required autofocus placeholder="files.example.com"></label>
<button type="submit" id="go">{{Go}}</button>
</form>
{{/Form}}
</main></body>
</html>
)html";

// The outcome a callback hands to the waiting Connect.
struct outcome {
  // Left at its default when err is set; the empty Token then tells hand() that there is nothing
  // to give back.
  Connected got;
  Error err;
};

// One attempt: its secrets and port are fixed before serving begins and only read afterwards;
// the handlers meet only through the two one-place slots.
struct attempt {
  // state comes back through the browser and proves that a callback belongs to this attempt.
  // verifier stays here until exchange() sends it; only its challenge travels in the URL. start is
  // the unguessable part of the start page's path.
  std::string state, verifier, start;
  uint16_t port = 0;
  std::shared_ptr<net::Client> client;
  std::string name, os;
  base::Queue<std::string> server{1};  // the server chosen for this attempt
  base::Queue<outcome> result{1};      // the first outcome wins

  std::string connect(std::string_view base) const {
    return connectURL(base, challengeOf(verifier), name, os, port, state);
  }
};

// Gives back a token nobody will use, so that the server does not keep a device for it.
void giveBack(const std::shared_ptr<net::Client>& client, const Connected& c) {
  // Uses a context of its own, since Connect calls this after the caller's context has ended, when
  // a request bound to that one could no longer run.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
  API api;
  api.Base = c.Base;
  api.Token = c.Token;
  api.HTTP = client;
  if (Error err = api.Disconnect(ctx)) base::Logf("sign-in: give back: %v", err);
  cancel();
}

// The copy is taken before o is moved into TrySend, because its token is still needed when an
// earlier outcome occupies the slot. A late failure has no token and is just dropped.
void hand(attempt& a, outcome o) {
  Connected late = o.got;
  if (!a.result.TrySend(std::move(o)) && !late.Token.empty()) giveBack(a.client, late);
}

void startPage(attempt& a, net::ServerRequest& r, net::ResponseWriter& w) {
  if (r.method != "POST") return page(w, 200, "Подключение к KL&Q", "", true);
  auto form = r.Form();
  std::string typed = form ? form->Get("server") : "";
  auto base = CleanBase(typed);
  // The slot is not touched on a bad address, so an earlier valid choice stays in force.
  if (!base) return page(w, 200, "Подключение к KL&Q", base.error().Message(), true);
  (void)a.server.TryRecv();  // a later choice replaces an earlier one
  (void)a.server.TrySend(*base);
  // The slot is filled before this redirect goes out, so the callback finds its server. Status 303
  // makes the browser follow with GET although it sent a POST.
  w.headers.Set("Location", a.connect(*base));
  (void)w.Reply(303, "");  // the browser may be gone; nothing waits for this answer
}

Result<Connected> exchange(attempt& a, const Context& ctx, const std::string& base, const std::string& code) {
  API api;
  api.Base = base;
  api.HTTP = a.client;
  nlohmann::json body{{"code", code}, {"verifier", a.verifier}};
  KLQ_TRY_ASSIGN(auto resp, api.do_(ctx, "POST", "/api/devices/token", {}, {}, body.dump()));
  if (resp.status != 200) return base::Fail(API::failed(resp));
  auto text = net::ReadAll(*resp.body, 1 << 16);
  // Closed before text is checked, so that a failed read releases the body too.
  resp.body->Close();
  if (!text) return base::Fail(text.error());
  // With exceptions turned off, malformed input gives a discarded value, which the is_object test
  // rejects together with arrays and plain values.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return base::Fail(base::New("token: the answer is not a JSON object"));
  Connected got;
  got.Base = base;
  // A missing or null field stays empty: that is accepted for login, while an empty token fails
  // below with ErrNoToken.
  for (auto [key, out] : {std::pair{"token", &got.Token}, std::pair{"login", &got.Login}}) {
    const nlohmann::json* v = base::FindFold(j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::Fail(base::Errorf("token: %q is not a text", key));
    *out = v->get<std::string>();
  }
  if (got.Token.empty()) return base::Fail(ErrNoToken);
  return got;
}

void callback(attempt& a, net::ServerRequest& r, net::ResponseWriter& w) {
  // Checked before anything else, so that a request with a foreign state can neither end the
  // attempt nor use up the server slot.
  if (!sameSecret(r.query.Get("state"), a.state))
    return page(w, 403, "Не получилось", "Этот ответ относится к другому подключению.", false);
  if (!r.query.Get("error").empty()) {
    // The page is sent before the outcome, because handing it over wakes Connect, which then stops
    // the server.
    page(w, 200, "Подключение отменено", "Окно можно закрыть.", false);
    return hand(a, {Connected{}, ErrSignInCancelled});
  }
  // Taking the server out makes the callback one-time: reloading the page finds the slot empty and
  // does not send the code again. No outcome is handed over then, so Connect keeps waiting.
  auto base = a.server.TryRecv();
  if (!base) return page(w, 200, "Не получилось", "Начните подключение заново.", false);
  auto got = exchange(a, r.ctx, *base, r.query.Get("code"));
  if (!got) {
    page(w, 200, "Не получилось", got.error().Message(), false);
    return hand(a, {Connected{}, got.error()});
  }
  page(w, 200, "Компьютер подключён", "Окно можно закрыть. Файлы появятся в Проводнике.", false);
  hand(a, {std::move(*got), Error()});
}

}  // namespace

std::string secret() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) {
    // Without randomness the state and the verifier could be guessed: better no sign-in at all.
    base::Logf("sign-in: random source: %v", bytes.error());
    std::fprintf(stderr, "random source: %s\n", bytes.error().Message().c_str());
    std::abort();
  }
  return base::kRawURLBase64.Encode(*bytes);
}

std::string challengeOf(std::string_view verifier) {
  // The digest covers the encoded text, not the 32 raw bytes behind it, because the text is what
  // exchange() sends as the verifier.
  return base::kRawURLBase64.Encode(base::DigestBytes(base::Sha256Sum(verifier)));
}

std::string connectURL(std::string_view base, std::string_view challenge, std::string_view name, std::string_view os,
                       uint16_t port, std::string_view state) {
  net::Values q;
  q.Add("challenge", std::string(challenge));
  q.Add("connect", "1");
  q.Add("name", std::string(name));
  q.Add("os", std::string(os));
  q.Add("port", std::to_string(port));
  q.Add("state", std::string(state));
  // base must not end in a slash, or the path would start with two.
  return std::string(base) + "/?" + q.Encode();
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff and are never cleared: 'a' ^ 'c' is 0x61 ^ 0x63 = 0x02, so diff
  // stays nonzero whatever follows.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

net::Handler onlyLocal(uint16_t port, net::Handler h) {
  return [host = "127.0.0.1:" + std::to_string(port), h = std::move(h)](net::ServerRequest& r,
                                                                          net::ResponseWriter& w) {
    if (r.headers.Get("Host") != host) {
      w.headers.Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Reply(403, "\n");  // a refused caller gets no more than the status
      return;
    }
    // Set before h runs, since h sends the reply itself.
    w.headers.Set("Cache-Control", "no-store");
    w.headers.Set("Referrer-Policy", "no-referrer");
    w.headers.Set("X-Frame-Options", "DENY");
    w.headers.Set("Content-Type", "text/html; charset=utf-8");
    h(r, w);
  };
}

void page(net::ResponseWriter& w, int status, std::string_view title, std::string_view text, bool form) {
  namespace mu = kainjow::mustache;
  mu::mustache tmpl{kPage};
  mu::data d;
  d.set("Title", tr::T(title));
  // Left unset when empty, so the template drops the whole paragraph.
  if (!text.empty()) d.set("Text", tr::T(text));
  d.set("Form", form ? mu::data::type::bool_true : mu::data::type::bool_false);
  d.set("Lang", tr::Current().Code);
  d.set("Dir", tr::RTL() ? "rtl" : "ltr");
  d.set("Server", tr::T("Адрес сервера"));
  d.set("Go", tr::T("Продолжить"));
  (void)w.Reply(status, tmpl.render(d));  // the browser may be gone; nothing waits for this page
}

Result<Connected> Connect(const Context& ctx, std::shared_ptr<net::Client> client, const std::string& base,
                          const std::string& name, const std::string& os, const opener& open) {
  net::ServerOptions options;
  options.header_timeout = 10s;
  // Port 0 lets the system pick a free port. Listening comes first because the URLs and the Host
  // check need the real number.
  KLQ_TRY_ASSIGN(auto srv, net::Server::Listen("127.0.0.1:0", options));
  // Shared with both handlers, which keep the attempt alive for as long as they exist.
  auto a = std::make_shared<attempt>();
  a->state = secret();
  a->verifier = secret();
  a->start = secret();
  a->port = srv->Port();
  a->client = client;
  a->name = name;
  a->os = os;
  // With a known server the browser skips the start page, so the slot is filled here for the
  // callback.
  if (!base.empty()) (void)a->server.TrySend(base);
  srv->Handle("", "/start/" + a->start,
              onlyLocal(a->port, [a](net::ServerRequest& r, net::ResponseWriter& w) { startPage(*a, r, w); }));
  srv->Handle("", "/connected",
              onlyLocal(a->port, [a](net::ServerRequest& r, net::ResponseWriter& w) { callback(*a, r, w); }));
  srv->Start();

  // Every way out stops the server: requests in progress get 3 s to finish, then it closes hard.
  auto stop = [&] {
    if (Error err = srv->Stop(3s)) base::Logf("sign-in: stop: %v", err);
  };
  const std::string first =
      base.empty() ? base::Sprintf("http://127.0.0.1:%d/start/%s", a->port, a->start) : a->connect(base);
  if (Error err = open(first)) {
    stop();
    return base::Fail(tr::Errorf("не открылся браузер: %w", err));
  }
  auto o = a->result.Recv(ctx);
  // Stopped before o is examined, so that a callback still in progress can deliver its token for
  // the check below.
  stop();
  if (!o) {
    // A token that came in while the server was stopping is nobody's: give it back.
    if (auto late = a->result.TryRecv(); late && !late->got.Token.empty()) giveBack(client, late->got);
    return base::Fail(o.error());
  }
  if (o->err) return base::Fail(o->err);
  return o->got;
}

// --- the probe ---

Error reach(const Context& ctx, std::shared_ptr<net::Client> client, const std::string& address) {
  auto [limit, cancel] = base::WithTimeout(ctx, 20s);
  API api;
  api.Base = address;
  api.HTTP = std::move(client);
  auto d = api.ThisDevice(limit);
  cancel();
  if (d) return {};
  base::Logf("sign-in: %s: %v", address, d.error());
  // A StatusError means that something answered over HTTP; any other error, a time-out included,
  // becomes ErrNoAnswer.
  if (base::As<StatusError>(d.error())) return ErrNotKLQ;
  return ErrNoAnswer;
}

std::string problemText(const Error& err) {
  for (const Error& probe : {ErrNotKLQ, ErrNoAnswer})
    if (base::Is(err, probe)) return probe.Message();
  if (base::Is(err, ErrSignInCancelled)) return tr::T("Вход отменён в браузере.");
  // The 10 minutes are not enforced here: Connect waits as long as its ctx allows, so this text
  // has to match the deadline the caller sets.
  if (base::Is(err, base::ErrDeadline)) return tr::T("Вход не подтвердили за 10 минут. Попробуйте ещё раз.");
  if (base::As<StatusError>(err)) return tr::T("По этому адресу не отвечает KL&Q. Проверьте адрес.");
  return tr::F("Не удалось подключиться: %v", err);
}

std::string upperFirst(std::string_view text) {
  if (text.empty()) return "";
  const base::Rune r = base::DecodeRune(text);
  std::string out;
  base::AppendUtf8(out, base::ToUpper(r.cp));
  // Skips the bytes of the original character: for "вход" that is two, and "В" is already in out.
  // A decoded length of 0 still skips one byte.
  out += text.substr(r.len ? r.len : 1);
  return out;
}

}  // namespace klq::dc
