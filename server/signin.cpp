// The connect page: the user signs in, sees which computer asks and confirms or refuses; the browser
// is then sent back to the client's loopback address with a one-time code bound to the challenge.
#include <kainjow/mustache.hpp>

#include "base/format.h"
#include "server/crypto.h"
#include "server/routes.h"

namespace klq::server {

namespace {

namespace mu = kainjow::mustache;

// Mustache's double braces escape HTML, so a computer name with angle brackets in it shows as
// plain text; triple braces would let it in as markup. Inside the fields section, name and value
// belong to the current hidden field, while outside it name is the computer's name. The confirm
// form's two buttons share the name action, so the button that was pressed decides what Connect
// receives.
const char* kPage = R"html(<!doctype html>
<html lang="ru">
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
input[type=text],input[type=password]{box-sizing:border-box;width:100%;padding:.45rem;border-radius:6px;
border:1px solid #3a4859;background:#1b2735;color:inherit;font:inherit}
button{border:0;border-radius:6px;padding:.5rem 1rem;font:inherit;cursor:pointer;margin:.4rem .4rem 0 0}
.go{background:#066fd1;color:#fff}
.no{background:#3a4859;color:#dce1e7}
.err{color:#ff8a80}
.who{padding:.6rem;border:1px solid #3a4859;border-radius:6px}
</style>
</head>
<body><main>
<h1>{{title}}</h1>
{{#error}}<p class="err" id="error">{{error}}</p>{{/error}}
{{#text}}<p>{{text}}</p>{{/text}}
{{#login_form}}
<form method="post" action="/" id="login">
{{#fields}}<input type="hidden" name="{{name}}" value="{{value}}">
{{/fields}}
<label>Логин<input type="text" name="login" id="login-name" required autofocus autocomplete="username"></label>
<label>Пароль<input type="password" name="password" id="password" required autocomplete="current-password"></label>
<button class="go" type="submit" id="signin">Войти</button>
</form>
{{/login_form}}
{{#confirm_form}}
<p>Компьютер просит доступ к файлам учётной записи <b>{{login}}</b>:</p>
<p class="who"><b id="computer">{{name}}</b><br><span id="os">{{os}}</span></p>
<form method="post" action="/" id="confirm">
{{#fields}}<input type="hidden" name="{{name}}" value="{{value}}">
{{/fields}}
<button class="go" type="submit" name="action" value="connect" id="connect">Подключить</button>
<button class="no" type="submit" name="action" value="refuse" id="refuse">Отказать</button>
</form>
{{/confirm_form}}
</main></body>
</html>
)html";

const char* kCookie = "klq_session";

// The parameters the client puts on the connect URL.
struct Ask {
  std::string challenge, name, os, port, state;
};

// Tests the alphabet alone: an empty string passes, so the caller checks the length itself.
bool Base64UrlText(std::string_view s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Reads the request from the connect URL and, on a post, from the hidden fields, with the same
// checks for both. One bad value refuses the whole request. The computer's name and system are
// limited in bytes but may be empty, as they are only shown and passed on.
std::optional<Ask> ReadAsk(const net::Values& v) {
  Ask a{v.Get("challenge"), v.Get("name"), v.Get("os"), v.Get("port"), v.Get("state")};
  if (v.Get("connect") != "1") return std::nullopt;
  // 32 bytes in Base64url without padding take exactly 43 characters: 256 bits at 6 bits each,
  // rounded up.
  if (a.challenge.size() != 43 || !Base64UrlText(a.challenge)) return std::nullopt;
  if (a.state.empty() || a.state.size() > 512) return std::nullopt;
  // Leaves the visible ASCII characters, 0x21 to 0x7e; a space, a control character or a UTF-8
  // byte above that refuses the request.
  for (char c : a.state)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  // Five digits at most keep the sum below at 99999 or less, so the int cannot overflow.
  if (a.port.empty() || a.port.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : a.port) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  // The port's text, not the number, goes into the redirect address, so it must have a single
  // spelling: "8080" passes, "08080" is refused.
  if (port < 1 || port > 65535 || a.port[0] == '0') return std::nullopt;
  if (a.name.size() > 256 || a.os.size() > 256) return std::nullopt;
  return a;
}

// The reverse of ReadAsk: connect=1 is added again because ReadAsk refuses values without it. Both
// the hidden fields and the address to return to after a post come from here, so a new parameter
// must be added in both functions.
net::Values AskValues(const Ask& a) {
  net::Values v;
  v.Add("challenge", a.challenge);
  v.Add("connect", "1");
  v.Add("name", a.name);
  v.Add("os", a.os);
  v.Add("port", a.port);
  v.Add("state", a.state);
  return v;
}

// Returns the first cookie of that name, or an empty string when there is none. With "a=1;
// klq_session=xyz", the first part does not match, the second loses its leading space and gives
// "xyz".
std::string CookieValue(std::string_view header, std::string_view name) {
  size_t i = 0;
  while (i < header.size()) {
    size_t semi = header.find(';', i);
    std::string_view part = header.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test comes first so that the index at name.size() stays inside the part. The equals
    // sign there keeps a longer name with the same beginning, such as klq_session2, from matching.
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (semi == std::string_view::npos) break;
    i = semi + 1;
  }
  return "";
}

void Secure(net::ResponseWriter& w) {
  w.headers.Set("Cache-Control", "no-store");
  w.headers.Set("Referrer-Policy", "no-referrer");
  w.headers.Set("X-Frame-Options", "DENY");
  // Browsers may apply form-action to the redirect that follows a form post as well, so the
  // loopback address has to be listed beside 'self'; without it the last step of the confirmation
  // could be blocked. The port is open because each client names its own.
  w.headers.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; "
                                           "form-action 'self' http://127.0.0.1:*; "
                                           "frame-ancestors 'none'");
  w.headers.Set("X-Content-Type-Options", "nosniff");
}

// Lax still sends the cookie when a link from elsewhere opens the connect page, but not with a
// post from another site. Max-Age is 24 hours in seconds.
void SetCookie(net::ResponseWriter& w, const std::string& sid) {
  w.headers.Set("Set-Cookie", std::string(kCookie) + "=" + sid + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=86400");
}

struct Page {
  std::string title, text, error, login;
  bool login_form = false, confirm_form = false;
  // Borrowed, so the Ask must live until Render returns. Null means a page without hidden fields,
  // and csrf is then ignored.
  const Ask* ask = nullptr;
  std::string csrf;
};

void Render(net::ResponseWriter& w, int status, const Page& p) {
  mu::mustache tmpl{kPage};
  mu::data d;
  d.set("title", p.title);
  // Left unset when empty, since a missing key makes the template skip the section.
  if (!p.text.empty()) d.set("text", p.text);
  if (!p.error.empty()) d.set("error", p.error);
  d.set("login", p.login);
  mu::data fields{mu::data::type::list};
  if (p.ask) {
    d.set("name", p.ask->name);
    d.set("os", p.ask->os);
    net::Values values = AskValues(*p.ask);
    for (auto& [k, v] : values.Pairs()) {
      mu::data f;
      f.set("name", k);
      f.set("value", v);
      fields.push_back(f);
    }
    // The token is added here and not in AskValues, whose result also becomes a URL that would
    // then show it.
    mu::data f;
    f.set("name", "csrf");
    f.set("value", p.csrf);
    fields.push_back(f);
  }
  d.set("fields", fields);
  if (p.login_form) d.set("login_form", mu::data::type::bool_true);
  if (p.confirm_form) d.set("confirm_form", mu::data::type::bool_true);
  Secure(w);
  w.headers.Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Reply(status, tmpl.render(d));
}

// With no Ask and both form flags off, the page holds just the title and the text.
void Bad(net::ResponseWriter& w, int status, const std::string& text) {
  Page p;
  p.title = "Не получилось";
  p.text = text;
  Render(w, status, p);
}

// 303 makes the browser follow with a GET, so a posted password or confirmation is not sent again
// to the new address.
void Redirect(net::ResponseWriter& w, const std::string& location) {
  Secure(w);
  w.headers.Set("Location", location);
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Reply(303, "");
}

// A GET shows the sign-in form or, once the session has a user, the confirm form. Each form posts
// back here with the request in hidden fields. A sign-in leads by redirect to the GET again, now
// with a user; a confirmation leads to the client's loopback address.
void Connect(net::ServerRequest& r, net::ResponseWriter& w, Core& core, const std::string& host) {
  std::string sid = CookieValue(r.headers.Get("Cookie"), kCookie);
  auto session = core.FindWebSession(sid);
  if (r.method == "GET" || r.method == "HEAD") {
    if (r.query.empty()) {
      Page p;
      p.title = "KL&Q";
      p.text = "Сервер файлов KL&Q. Подключите компьютер из приложения KL&Q.";
      return Render(w, 200, p);
    }
    auto ask = ReadAsk(r.query);
    if (!ask) return Bad(w, 400, "Ссылка подключения неполна или повреждена. Начните подключение заново.");
    // A visitor without a session gets one with no user, because the sign-in form needs a token
    // that the later post can be compared with. The cookie must be set before Render sends the
    // reply.
    if (!session) {
      auto made = core.NewWebSession(std::nullopt);
      if (!made) return Bad(w, 500, "Сервер не смог начать вход.");
      SetCookie(w, made->first);
      session = WebSession{std::nullopt, "", made->second};
    }
    Page p;
    p.ask = &*ask;
    p.csrf = session->csrf;
    if (session->user) {
      p.title = "Подключить компьютер?";
      p.login = session->login;
      p.confirm_form = true;
    } else {
      p.title = "Вход в KL&Q";
      p.text = "Войдите, чтобы подключить компьютер «" + ask->name + "».";
      p.login_form = true;
    }
    return Render(w, 200, p);
  }
  if (r.method != "POST") return Bad(w, 405, "Такой запрос страница не принимает.");
  auto form = r.Form(64 << 10);
  if (!form) return Bad(w, 400, "Форма не дошла.");
  // The hidden fields come back from the browser, so they pass the same checks as the URL did.
  auto ask = ReadAsk(*form);
  if (!ask) return Bad(w, 400, "Ссылка подключения неполна или повреждена. Начните подключение заново.");
  // The form token ties the post to the page this browser session was shown.
  if (!session || !ConstantEqual(form->Get("csrf"), session->csrf))
    return Bad(w, 403, "Страница устарела. Откройте ссылку подключения заново.");
  // Built from the checked values and relative to this server, so the redirect leads to the same
  // request on this page.
  std::string back = "/?" + AskValues(*ask).Encode();
  // Only the sign-in form has a login field, which is how the two forms are told apart.
  if (form->Has("login")) {
    auto user = core.CheckPassword(form->Get("login"), form->Get("password"), host);
    if (!user) {
      const auto* api = AsApi(user.error());
      // Status 429 gets its own text and is passed on as the reply's status; another failure shows
      // the form again with 200.
      const bool later = api && api->status == 429;
      Page p;
      p.ask = &*ask;
      p.csrf = session->csrf;
      p.title = "Вход в KL&Q";
      p.error = later ? "Слишком много неудачных попыток. Попробуйте войти немного позже." : "Неверный логин или пароль.";
      p.login_form = true;
      return Render(w, later ? 429 : 200, p);
    }
    // A new session id after signing in, so that one planted before cannot be used.
    (void)core.DropWebSession(sid);
    auto made = core.NewWebSession(user->id);
    if (!made) return Bad(w, 500, "Сервер не смог начать вход.");
    SetCookie(w, made->first);
    return Redirect(w, back);
  }
  // A confirmation needs a signed-in session. Without a user, the GET behind this redirect shows
  // the sign-in form.
  if (!session->user) return Redirect(w, back);
  std::string action = form->Get("action");
  net::Values cb;
  // The client's state goes back unchanged with either answer, so the client can match the answer
  // to its request.
  cb.Add("state", ask->state);
  if (action == "connect") {
    // The code is requested for the session's user, never for an account named in the form.
    auto code = core.IssueCode(*session->user, ask->challenge, ask->name, ask->os);
    if (!code) return Bad(w, 500, "Сервер не смог выдать код.");
    cb.Add("code", *code);
  } else if (action == "refuse") {
    cb.Add("error", "access_denied");
  } else {
    return Bad(w, 400, "Неизвестное действие.");
  }
  // Only ever the loopback address, with the port checked as a number.
  Redirect(w, "http://127.0.0.1:" + ask->port + "/connected?" + cb.Encode());
}

}  // namespace

// The handler keeps a reference to core, which must outlive the server, but its own copy of
// front.client. Connect sorts out the methods itself and answers 405 to those it does not take.
void AddSignin(net::Server& srv, Core& core, const Front& front) {
  srv.Handle("", "/", front.logged([&core, client = front.client](net::ServerRequest& r, net::ResponseWriter& w) {
    Connect(r, w, core, client(r));
  }));
  // Callers of the API and admin paths get JSON even for an unknown address; others get plain
  // text.
  srv.Fallback(front.logged([](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path.starts_with("/api/") || r.path.starts_with("/admin/"))
      return ReplyJson(w, 404, Json{{"error", "no such endpoint"}});
    w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Reply(404, "not found\n");
  }));
}

}  // namespace klq::server
