/*
 * Drives the client from start to end. The outer loop in run waits for commands while nobody is
 * signed in and hands over to session while someone is; session connects the folder to an engine,
 * then alternates between a sync pass and a wait for a command, a nudge or a tick. When session
 * returns, run looks at the configuration again, so the ways out of a session steer the loop by
 * changing that configuration or queuing a command. Signing out, a wipe ordered by the server and
 * a sign-out without a session share wipe.
 */
#include "app/session.h"

#include <filesystem>
#include <mutex>

#include "app/folder.h"
#include "app/local.h"
#include "app/questions.h"
#include "app/status.h"
#include "host/system.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/text.h"
#include "tr/tr.h"

namespace klq::app {

namespace {

using base::Context;
using Clock = base::Clock;

// A ticker on the session's clock. A tick that falls due while nobody waits is kept, one at most,
// so a pass longer than the period is followed by the next at once.
class ticker {
 public:
  // The first tick is due one full period after construction, not at once.
  ticker(Clock& c, std::chrono::nanoseconds every) : c_(c), every_(every), next_(c.Now() + every) {}
  // A context that ends when the next tick is due.
  std::pair<Context, base::CancelFunc> due(const Context& ctx) {
    // An overdue tick gives a wait of zero rather than a negative one, so the context ends
    // immediately.
    return c_.WithTimeout(ctx, std::max<std::chrono::nanoseconds>(next_ - c_.Now(), std::chrono::nanoseconds(0)));
  }
  // The tick is taken; the next one is the first of the period's beats still ahead.
  void took() {
    // With a 20 s period and next_ at 20, a tick taken at 47 moves next_ to 60: missed beats are
    // skipped, not made up.
    const auto now = c_.Now();
    while (next_ <= now) next_ += every_;
  }

 private:
  Clock& c_;
  std::chrono::nanoseconds every_;
  Clock::TimePoint next_;
};

// The folder of the running session, as the tray reads it.
class sessionFolder final : public Folder {
 public:
  // Shares ownership of both, so a menu that still holds this folder can call it after the session
  // has returned.
  sessionFolder(std::shared_ptr<provider::disk> d, std::shared_ptr<dc::Engine> e) : d_(std::move(d)), e_(std::move(e)) {}
  std::string root() override { return d_->root(); }
  bool connected() override { return d_->connected(); }
  int keeping() override { return d_->keeping(); }
  std::string sending() override { return klq::app::sending(*e_); }
  std::vector<unsentFile> unsent() override {
    return klq::app::unsent(*e_);
  }
  int kept() override { return klq::app::kept(*e_); }
  void sendKept() override { klq::app::sendKept(*e_); }

 private:
  std::shared_ptr<provider::disk> d_;
  std::shared_ptr<dc::Engine> e_;
};

// Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string lastName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

provider::Hooks hooksOf(sessionHost&) {
  provider::Hooks k;
  k.nudge = nudge;
  k.changed = [] { status().changed(); };
  k.version = std::string(host::kVersion);
  // The provider keeps real time: its waits are the platform's, not the session's tickers.
  return k;
}

void removeIfEmpty(sessionHost& h, const std::string& root) {
  const std::u16string w = base::ToUtf16(root);
  (void)h.sys->RemoveDirectoryW(reinterpret_cast<winsys::LPCWSTR>(w.c_str()));  // not empty: it stays
}

// A duration as "850ms", "1.25s" or "2m3.5s".
std::string duration(std::chrono::milliseconds d) {
  // 1250 gives "1.25s", 123500 gives "2m3.5s" and 60000 gives "1m0s".
  const int64_t ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  if (ms >= 60000) out = std::to_string(ms / 60000) + "m";
  std::string sec = std::to_string(ms % 60000 / 1000);
  if (int64_t frac = ms % 1000) {
    // Adding 1000 keeps leading zeros: 50 becomes "1050", then "050", then "05" once the trailing
    // zero is dropped.
    std::string f = std::to_string(frac + 1000).substr(1);
    while (f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  return out + sec + "s";
}

// Waits for a nudge, the time or the end, whichever comes first.
void rest(const Context& ctx, sessionHost& h, std::chrono::nanoseconds d) {
  auto [timer, stop] = h.clock->WithTimeout(ctx, d);
  (void)base::Select(ctx, {nudges(), timer});
  (void)nudges().TryWait();
  stop();
}

// The server rejected the token: is this device gone? True when the session must end.
bool refused(const Context& ctx, app& a, sessionHost& h, dc::API& api, std::shared_ptr<provider::disk> d,
             dc::Engine& e) {
  // A rejected token alone does not end the session. Without an answer that says the device is
  // gone, only the status changes and the passes go on.
  auto dev = api.ThisDevice(ctx);
  if (!dev || !dev->Gone) {
    status().set("Сервер не принимает запросы");
    return false;
  }
  base::Logf("disconnected by the server: %s", dev->Why);
  const config c = a.cfg();
  if (!dev->Wipe) {
    // Local files stay in this branch, so the engine's state is saved for the next sign-in. The
    // new configuration keeps the Login but drops the token, which makes run leave the session and
    // take the queued "connect".
    if (base::Error err = e.Save()) base::Logf("save: %v", err);
    d->disconnect();
    a.setConfig({.Base = c.Base, .Login = c.Login});
    a.command("connect");
    return true;
  }
  // Told first: files the wipe could not remove replace it with the notice that says so.
  status().notify(tr::T("Этот компьютер отключили от KL&Q. Локальные копии удалены."));
  wipe(a, h, d, &e);
  a.setConfig({.Base = c.Base});
  return true;
}

// The order matters: the last pass needs the server to accept the token still, so it comes before
// Disconnect, and the wipe comes last because it removes the files that pass may send. Neither a
// failed pass nor a silent server stops the local sign-out.
void signOut(const Context& ctx, app& a, sessionHost& h, dc::API& api, std::shared_ptr<provider::disk> d,
             dc::Engine& e) {
  status().set("Отправляю последние изменения");
  e.Quiet = std::chrono::nanoseconds(0);
  auto [rep, err] = e.Sync(ctx);
  if (err || rep.Failed > 0 || rep.Sent > 0)
    base::Logf("sign-out: %d sent, %d failed: %v %v", rep.Sent, rep.Failed, err, rep.Err);
  if (base::Error derr = api.Disconnect(ctx)) {
    base::Logf("leave: %v", derr);
    status().notify(tr::T("Сервер не ответил. Отключите этот компьютер ещё и в профиле KL&Q, в разделе «Мои устройства»."));
  }
  wipe(a, h, d, &e);
  a.left();
}

// One signed-in session.
void session(const Context& ctx, app& a, sessionHost& h) {
  // A copy taken once: this session keeps its address and token even if the configuration changes
  // meanwhile.
  const config c = a.cfg();
  auto api = std::make_shared<dc::API>();
  api->Base = c.Base;
  api->Token = c.token;
  api->HTTP = h.http();
  api->Waits = h.clock;
  auto d = provider::disk::newDisk(h.sys, a.root, hooksOf(h));
  std::shared_ptr<dc::Engine> e = dc::NewEngine(api, d, a.state);
  e->Host = host::computerName();
  e->Quiet = kQuiet;
  e->Now = [clock = h.clock] { return clock->Now(); };
  status().set("Запускаюсь");
  // The provider holds the engine until it is disconnected, which every way out of here does; a call
  // of its threads that comes later finds no engine and answers as for a folder not synced.
  base::Error err = d->registerRoot();
  if (!err) err = d->connect(e);
  if (err) {
    base::Log(err.Message());
    d->disconnect();
    status().set("Ошибка: %v", err);
    // The token is still there, so run starts a new session after this pause, which a nudge cuts
    // short.
    rest(ctx, h, kRetryFolder);
    return;
  }
  if (h.ex) showInExplorer(*h.ex, a.root);
  e->Verify();
  d->look(e->Paths());
  setCurrentFolder(std::make_shared<sessionFolder>(d, e));
  // Its destructor clears the current folder on every return below, so the tray does not go on
  // showing a finished session's folder.
  struct clearFolder {
    ~clearFolder() { setCurrentFolder(nullptr); }
  } clear;

  ticker pass(*h.clock, kPassEvery), check(*h.clock, kCheckEvery);
  bool first = true, usageStale = true, failed = false;
  std::optional<Clock::TimePoint> lastUsage;
  Clock::TimePoint ended{};
  (void)nudges().TryWait();  // nudges from before the session were for the one before
  for (;;) {
    if (first) status().set("Читаю список файлов");
    auto [rep, serr] = e->Sync(ctx);
    // Taken after the pass, so the pauses in the check tick below count from its end and not from
    // its start.
    ended = h.clock->Now();
    failed = bool(serr);
    // A cancelled pass is not reported; the loop goes straight to saving and disconnecting.
    if (ctx.Done()) break;
    if (rep.Changed > 0 || rep.Failed > 0 || rep.Sent > 0 || (first && !serr))
      base::Logf("sync: %d changed, %d sent, %d failed in %v, first failure: %v", rep.Changed, rep.Sent, rep.Failed,
                 duration(std::chrono::round<std::chrono::milliseconds>(rep.Duration)), rep.Err);
    if (!rep.Conflicts.empty()) {
      for (const auto& p : rep.Conflicts) base::Logf("conflict: the version of this computer is %s", p);
      const std::string name = lastName(rep.Conflicts[0]);
      // Only the first conflict is named: three of them give its name and "2 more"; the log has
      // the full list.
      status().notify(rep.Conflicts.size() == 1
                          ? tr::F("На сервере уже есть другая версия. Ваша сохранена рядом: «%s».", name)
                          : tr::F("На сервере уже есть другая версия. Ваша сохранена рядом: «%s» и ещё %d.", name,
                                  rep.Conflicts.size() - 1));
    }
    questions(e, a.desk);
    d->look(rep.Placed);
    if (!serr) {
      // Files that failed take precedence over offline storage, since the line has room for one
      // message.
      if (rep.Failed > 0) status().set("Ждут обновления: %d (файлы заняты или нет доступа)", rep.Failed);
      else if (!rep.Offline.empty()) status().set("Хранилище недоступно: %s", rep.Offline[0]);
      else status().set("Всё обновлено");
    } else if (auto* se = base::As<dc::StatusError>(serr); se && se->Code == 401) {
      if (refused(ctx, a, h, *api, d, *e)) return;
    } else {
      base::Logf("sync: %v", serr);
      status().set("Нет связи с сервером");
    }
    if (!serr) {
      if (auto again = provider::retries().take(); !again.empty()) d->look(again);
      // Usage is refreshed at most once a minute after changes and every five minutes otherwise,
      // checked only after a successful pass. A change 30 s after the last refresh leaves
      // usageStale set, so a later pass makes up for it once the minute is over. With no refresh
      // yet, since is the maximum and the first successful pass does it.
      bool busy = usageStale || rep.Changed > 0 || rep.Sent > 0;
      const auto now = h.clock->Now();
      const auto since = lastUsage ? now - *lastUsage : Clock::TimePoint::duration::max();
      if ((busy && since >= std::chrono::seconds(60)) || (!busy && since >= std::chrono::seconds(300))) {
        lastUsage = now;
        if (h.ex) updateUsage(ctx, *h.ex, *api);
        busy = false;
      }
      usageStale = busy;
      first = false;
    }
    // Wait for a reason to run the next pass.
    for (bool wait = true; wait;) {
      // Both timers are made anew each round from the tickers' stored due times, so waking for one
      // source does not postpone the other.
      auto [oneTick, stopOne] = check.due(ctx);
      auto [passTick, stopPass] = pass.due(ctx);
      auto which = base::Select(ctx, {a.commands, oneTick, nudges(), passTick});
      stopOne();
      stopPass();
      if (!which) break;
      switch (*which) {
        case 0: {
          auto cmd = a.commands.TryRecv();
          if (!cmd) break;
          if (*cmd == "leave") {
            signOut(ctx, a, h, *api, d, *e);
            return;
          }
          // Other commands, such as a "connect" while already signed in, just start a pass.
          wait = false;
          break;
        }
        case 1: {
          check.took();
          const auto now = h.clock->Now();
          // Local changes wait 2 s after a good pass and 20 s after a failed one: if a failed pass
          // ended at 100, the check tick starts none before 120. A nudge, a command or the pass
          // tick can still start one earlier.
          const bool hold = (failed && now - ended < kPassEvery) || now - ended < std::chrono::seconds(2) ||
                            !due(*e);
          wait = hold;
          break;
        }
        case 2:
          (void)nudges().TryWait();
          (void)h.clock->Sleep(ctx, std::chrono::seconds(1));
          // Changes made during the one-second pause are covered by the same pass.
          wait = false;
          break;
        case 3:
          pass.took();
          wait = false;
          break;
      }
    }
    if (ctx.Done()) break;
  }
  // Reached only on cancellation; refused and signOut have done their own saving or wiping before
  // they return.
  if (base::Error serr = e->Save()) base::Logf("save: %v", serr);
  d->disconnect();
}

void forget(app& a, sessionHost& h) {
  // With no session there is no disk to pass on, so wipe makes its own.
  wipe(a, h, nullptr, nullptr);
  a.left();
}

}  // namespace

// Called after each pass that was not cancelled. The first-run question holds back the one about
// deletions, and a question that could not be shown because another was on screen is offered again
// by a later pass while the engine still reports it.
void questions(const std::shared_ptr<dc::Engine>& e, Desk& desk) {
  // The engine's answers act on the engine itself: the question keeps it alive.
  auto holding = [e](std::function<void(bool)> answer) {
    return [e, answer = std::move(answer)](bool yes) { answer(yes); };
  };
  if (auto [paths, answer] = firstFiles(*e); !paths.empty()) {
    (void)ask(desk,
              tr::F("В папке KL&Q есть файлы, которых нет на сервере или которые там другие: %d.", paths.size()) +
                  "\n" + some(paths) + "\n\n" + tr::T("Отправить их на сервер?") + "\n\n" +
                  tr::T("«Нет» оставит их только на этом компьютере; отправить можно будет и позже, из меню значка KL&Q."),
              holding(std::move(answer)));
    return;
  }
  if (auto [paths, files, answer] = deletions(*e); !paths.empty()) {
    (void)ask(desk,
              tr::F("На этом компьютере удалено много файлов: %d.", files) + "\n" + some(paths) + "\n\n" +
                  tr::T("Удалить их и на сервере? Они попадут в корзину KL&Q.") + "\n\n" +
                  tr::T("«Нет» вернёт файлы на место."),
              holding(std::move(answer)));
  }
}

// A caller that passes d must pass its engine too, since e is used unchecked below; without d, e
// is ignored and replaced.
void wipe(app& a, sessionHost& h, std::shared_ptr<provider::disk> d, dc::Engine* e) {
  status().set("Удаляю локальные копии");
  std::unique_ptr<dc::Engine> own;
  if (!d) {
    d = provider::disk::newDisk(h.sys, a.root, hooksOf(h));
    // own is declared outside this block so that the engine behind e lives until the function
    // ends.
    own = dc::NewEngine(std::make_shared<dc::API>(), d, a.state);
    e = own.get();
  }
  // Files that could not be removed do not stop the rest: the registration and the state still go,
  // and the root folder stays as long as it is not empty.
  if (int left = e->Wipe(); left > 0) {
    base::Logf("wipe: %d left", left);
    status().notify(tr::F("Не удалось удалить файлов: %d. Закройте программы, в которых они открыты, и удалите папку KL&Q.", left));
  }
  d->disconnect();
  if (base::Error err = d->unregisterRoot()) base::Logf("unregister: %v", err);
  if (h.ex) hideFromExplorer(*h.ex);
  dc::RemoveState(a.state);
  removeIfEmpty(h, a.root);
}

void run(const Context& ctx, app& a, sessionHost& h) {
  // A sign-out still marked as pending at the start is taken up again before a sign-in is offered.
  if (a.leaving()) {
    a.command("leave");
  } else if (!a.connected()) {
    a.command("connect");
  }
  while (!ctx.Done()) {
    if (a.connected()) {
      session(ctx, a, h);
      continue;
    }
    status().set("Вход не выполнен");
    // Recv comes back empty once ctx is cancelled, which still leads to closeDone below.
    auto c = a.commands.Recv(ctx);
    if (!c) break;
    if (*c == "leave") forget(a, h);
    else if (*c == "connect") a.flows.signIn(ctx, a);
  }
  a.closeDone();
}

}  // namespace klq::app
