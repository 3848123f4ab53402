#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/signin.h"
#include "app/status.h"
#include "host/system.h"
#include "base/log.h"
#include "base/queue.h"
#include "card/views.h"
#include "deskclient/api.h"
#include "tr/tr.h"

namespace klq::app {

namespace {

using namespace std::chrono_literals;
using base::Context;

// What the window's buttons and its closing put into the flow's queue.
struct signInEvent {
  std::string what;  // "go", "again", "cancel" or "close"
  std::string base;  // the address the event carries, or ""
};

// What an attempt reports: that the server answered the probe, or how it ended.
struct step {
  int attempt = 0;
  bool reached = false;
  dc::Connected got{};
  base::Error err{};
};

// The attempts' steps. Once the sign-in has ended nobody reads them: a step that carries a token
// then comes back to its attempt, which gives the token back, so no device is left behind.
struct inbox {
  base::Queue<step> q{16};
  std::mutex mu;
  bool closed = false;

  // False when the sign-in has ended. Waits while the queue is full.
  bool post(const step& s) {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (closed) return false;
        if (q.TrySend(s)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Ends the hand-over; what was handed over but not read.
  std::vector<step> close() {
    std::lock_guard lk(mu);
    closed = true;
    std::vector<step> left;
    while (auto s = q.TryRecv()) left.push_back(std::move(*s));
    return left;
  }
};

}  // namespace

void cardFlow::signIn(const Context& ctx, app& a) {
  const config old = a.cfg();
  auto events = std::make_shared<base::Queue<signInEvent>>(16);
  const card::sendFn send = [events](const std::string& what, const std::string& base) {
    (void)events->TrySend({what, base});  // full: dropped
  };
  auto [c, created] =
      p_.cards.open("signin", "KL&Q", card::askView(old.Base, old.Login, "", send), [send] { send("close", ""); });
  if (!created) {
    // A window of a sign-in that has ended is still going away: once it is gone, ask again.
    c->close();
    a.command("connect");
    (void)ctx.WaitFor(200ms);
    return;
  }
  auto steps = std::make_shared<inbox>();
  status().set("Вход не выполнен");

  struct ending {
    cardFlow& f;
    std::shared_ptr<inbox> steps;
    ~ending() {
      for (step& s : steps->close())
        if (!s.got.Token.empty()) std::thread([&f = f, got = s.got] { f.drop(got); }).detach();
    }
  } end{*this, steps};

  std::string address = old.Base, problem;
  int attempt = 0;
  base::CancelFunc stop;  // the running attempt's; none yet
  const std::weak_ptr<Card> self = c;
  auto ask = [&] {
    status().set("Вход не выполнен");
    c->show(card::askView(address, old.Login, problem, send));
  };
  auto start = [&] {
    stop();
    attempt++;
    auto [actx, cancel] = p_.clock->WithTimeout(ctx, p_.limit);
    stop = cancel;
    problem.clear();
    std::thread([this, &a, actx = actx, steps, n = attempt, at = address] {
      // A step that cannot be handed over any more (the sign-in has ended) leaves no device behind.
      auto post = [&](const step& s) {
        if (!steps->post(s) && !s.got.Token.empty()) drop(s.got);
      };
      if (base::Error err = dc::reach(actx, p_.http(), at)) return post({.attempt = n, .err = err});
      post({.attempt = n, .reached = true});
      auto got = dc::Connect(actx, p_.http(), at, host::computerName(), host::systemName(),
                             [&a](const std::string& url) { return a.desk.openWith(url); });
      if (got)
        post({.attempt = n, .got = *got});
      else
        post({.attempt = n, .err = got.error()});
    }).detach();
  };

  for (;;) {
    auto which = base::Select(ctx, {*events, a.commands, steps->q});
    if (!which) break;
    if (*which == 0) {
      auto ev = events->TryRecv();
      if (!ev) continue;
      if (ev->what == "go" || ev->what == "again") {
        auto clean = dc::CleanBase(ev->base);
        if (!clean) {
          problem = dc::upperFirst(clean.error().Message()) + ".";
          address = ev->base;
          ask();
          continue;
        }
        address = *clean;
        status().set("Подключаюсь к серверу");
        start();
        c->show(card::waitView("Подключаюсь…", "Проверяю, отвечает ли сервер.", address, send, false));
      } else if (ev->what == "cancel") {
        stop();
        attempt++;  // what the cancelled attempt still reports is stale
        ask();
      } else if (ev->what == "close") {
        break;
      }
      continue;
    }
    if (*which == 1) {
      auto cmd = a.commands.TryRecv();
      if (!cmd) continue;
      if (*cmd == "leave") {
        c->close();
        forget(a);
        stop();
        return;
      }
      if (*cmd == "connect") c->raise();
      continue;
    }
    auto s = steps->q.TryRecv();
    if (!s) continue;
    if (s->attempt != attempt) {
      if (!s->got.Token.empty()) std::thread([this, got = s->got] { drop(got); }).detach();
      continue;
    }
    if (s->reached) {
      status().set("Жду подтверждения в браузере");
      c->show(card::waitView("Подтвердите вход в браузере",
                             "Страница сервера уже открыта. Войдите на ней и нажмите «Подключить».", address, send,
                             true));
      continue;
    }
    if (!s->err) {
      signedIn(a, old, s->got);
      c->show(card::welcomeView(
          s->got.Login, s->got.Base,
          [self, &a] {
            if (auto k = self.lock()) k->close();
            a.open();
          },
          [self] {
            if (auto k = self.lock()) k->close();
          }));
      c->raise();
      stop();
      return;
    }
    base::Logf("connect: %v", s->err);
    // The error decides the text, not how its text ends: catalogs end sentences differently.
    problem = dc::problemText(s->err);
    ask();
    c->raise();
  }
  stop();
}

void cardFlow::signedIn(app& a, const config& old, const dc::Connected& got) {
  if (!old.Login.empty() && (got.Login != old.Login || got.Base != old.Base)) p_.wipe(a);
  a.setConfig({.Base = got.Base, .Login = got.Login, .token = got.Token});
  if (old.Login.empty())
    if (base::Error err = p_.autostart.set(true)) base::Logf("autostart: %v", err);
}

void cardFlow::drop(const dc::Connected& got) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kGiveBackLimit);
  dc::API api;
  api.Base = got.Base;
  api.Token = got.Token;
  api.HTTP = p_.http();
  if (base::Error err = api.Disconnect(ctx)) base::Logf("sign-in: give back: %v", err);
  cancel();
}

std::unique_ptr<Flows> cardFlows(flowParts p) { return std::make_unique<cardFlow>(std::move(p)); }

}  // namespace klq::app
