// Setup's process frame and its two cards.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/config.h"
#include "app/desk_win.h"
#include "app/lang.h"
#include "app/menu.h"
#include "app/tray.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wide.h"
#include "card/views.h"
#include "card/window.h"
#include "host/system.h"
#include "host/system_win.h"
#include "host/winerror.h"
#include "setup/setup_win.h"
#include "tr/tr.h"

namespace klq::setup {

namespace {

void say(const std::string& text) {
  MessageBoxW(nullptr, base::Wide(text).c_str(), L"KL&Q",
              MB_OK | MB_ICONINFORMATION | (tr::RTL() ? MB_RIGHT | MB_RTLREADING : 0));
}

// The card of a setup window, once openCard has made it: the views' actions wait for it.
class opened {
 public:
  void set(std::shared_ptr<card::card> c) {
    std::lock_guard lk(mu_);
    c_ = std::move(c);
    cv_.notify_all();
  }
  std::shared_ptr<card::card> get() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return c_ != nullptr; });
    return c_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<card::card> c_;
};

// Ends the setup window's loop.
std::function<void()> ender(void* setupWindow) {
  return [w = static_cast<HWND>(setupWindow)] { PostMessageW(w, WM_CLOSE, 0, 0); };
}

// What the hidden window's menu shows: the install card's language list.
std::mutex menuMu;
std::function<std::vector<app::menuItem>()> menuOf;

struct installState {
  opened card;
  std::string source, titleKey, buttonKey, label;
  void* setupWindow = nullptr;
  // Held while installing: the process never ends in the middle of the swap.
  std::mutex working;
  bool done = false;  // under working
};

card::view setupCardView(const std::shared_ptr<installState>& s, const std::string& warning);

void installAction(const std::shared_ptr<installState>& s) {
  auto c = s->card.get();
  std::unique_lock lk(s->working, std::try_to_lock);
  if (!lk) return;  // a second press while the first one works
  c->show(card::busyView("Устанавливаю…", tr::T(s->titleKey)));
  auto reg = host::systemRegistry();
  auto m = windowsMachine(*reg);
  if (base::Error err = install(*m, *reg, userPlaces(), s->source)) {
    base::Logf("install: %v", err);
    c->show(setupCardView(s, withLog(tr::F("Не удалось установить: %v", err))));
    return;
  }
  s->done = true;
  c->show(card::installedView(std::string(host::kVersion), [s] { s->card.get()->close(); }));
}

card::view setupCardView(const std::shared_ptr<installState>& s, const std::string& warning) {
  auto language = [s] {
    // The hidden window's menu shows the language list; a choice renames the card and shows the
    // view anew in that language.
    PostMessageW(static_cast<HWND>(s->setupWindow), WM_APP + 1, 0, WM_RBUTTONUP);
  };
  return card::setupView(
      tr::T(s->titleKey), tr::T(s->buttonKey), s->label, warning, [s] { installAction(s); },
      [s] { s->card.get()->close(); }, language, [] { (void)app::shellOpen(std::string(kMakerAddress)); });
}

}  // namespace

std::function<void()> installWindow(const std::string& source, void* setupWindow) {
  auto s = std::make_shared<installState>();
  s->source = source;
  s->setupWindow = setupWindow;
  auto reg = host::systemRegistry();
  auto m = windowsMachine(*reg);
  const std::string installed = installedVersion(*m, *reg, userPlaces());
  setupTexts t = textsFor(installed);
  s->titleKey = t.titleKey;
  s->buttonKey = t.buttonKey;
  s->label = t.label;
  auto [c, created] = card::openCard("setup", tr::T(s->titleKey), setupCardView(s, ""), ender(setupWindow));
  s->card.set(c);
  {
    std::lock_guard lk(menuMu);
    menuOf = [s] {
      return app::langMenu(host::dataDir(), [s] {
        auto c = s->card.get();
        c->retitle(tr::T(s->titleKey));
        c->show(setupCardView(s, ""));
      });
    };
  }
  return [s] {
    std::lock_guard lk(s->working);  // an installation under way finishes first
    if (!s->done) return;
    if (base::Error err = app::shellOpen(installedExe())) say(withLog(err.Message()));
  };
}

std::function<void()> uninstallWindow(const std::string& path, void* setupWindow) {
  struct state {
    opened card;
    std::mutex working;
  };
  auto s = std::make_shared<state>();
  const app::config cfg = app::loadConfig(host::joinPath(host::dataDir(), "config.json"), app::dpapi);
  auto close = [s] { s->card.get()->close(); };
  auto remove = [s, close] {
    auto c = s->card.get();
    std::unique_lock lk(s->working, std::try_to_lock);
    if (!lk) return;
    c->show(card::busyView("Удаляю…", tr::T("Отправляю последние изменения и удаляю скачанные копии.")));
    auto reg = host::systemRegistry();
    auto m = windowsMachine(*reg);
    removal r = uninstall(*m, *reg, userPlaces());
    if (r.err) base::Logf("uninstall: %v", r.err);
    auto openFolder = [folder = r.folder, close] {
      (void)app::shellOpen(folder);  // as any other open of the folder, a failure shows nothing
      close();
    };
    c->show(card::removedView(!r.folder.empty(), r.err ? withLog(r.err.Message()) : "", openFolder, close));
  };
  auto [c, created] = card::openCard("setup", tr::T("Удалить KL&Q?"),
                                     card::removeView(cfg.Base, cfg.Login, remove, close), ender(setupWindow));
  s->card.set(c);
  return [s, path] {
    std::lock_guard lk(s->working);  // a removal under way finishes first
    if (isUninstallerCopy(path))
      if (base::Error err = removeLater(path)) base::Logf("uninstall: %v", err);
  };
}

base::Error uninstallFromCopy(const std::string& path) {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(DWORD(std::size(buf)), buf);
  if (n == 0 || n > std::size(buf)) return host::lastError();
  const std::string copy = uninstallerPath(base::ToUtf8(std::u16string(buf, buf + n)), GetCurrentProcessId());
  KLQ_TRY(copyFile(path, copy));
  std::wstring cmd = base::Wide("\"" + copy + "\" /uninstall");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(base::Wide(copy).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    base::Error err = host::lastError();
    (void)base::RemoveFile(copy);  // never started: nothing else would delete it
    return err;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

base::Error removeLater(const std::string& path) {
  KLQ_TRY_ASSIGN(const std::string args, removeCommand(baseName(path)));
  const std::string cmdExe = host::joinPath(host::joinPath(host::getEnv("SystemRoot"), "System32"), "cmd.exe");
  std::wstring line = base::Wide("\"" + cmdExe + "\" " + args);
  const std::wstring dir = base::Wide(dirOf(path));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // The folder goes to the interpreter as its working folder, never as text it would read.
  if (!CreateProcessW(base::Wide(cmdExe).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      dir.c_str(), &si, &pi))
    return host::lastError();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

void runSetup(const std::string& mode) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, base::Wide(kSetupMutex).c_str());
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) return;  // another setup has the user's attention
  // Uninstalling removes the data folder: its log goes to the temporary folder.
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(DWORD(std::size(temp)), temp);
  const std::string tempDir = n && n < std::size(temp) ? base::ToUtf8(std::u16string(temp, temp + n)) : "";
  auto logger = openSetupLog(mode == "uninstall" ? "" : host::dataDir(), tempDir);
  base::Logf("setup: %s, KL&Q %s", mode, host::kVersion);
  auto exe = runningExe();
  if (!exe) {
    say(withLog(exe.error().Message()));
    return;
  }
  if (mode == "uninstall" && runsFromCopy(*exe, installDir())) {
    // The copy takes the lock over: it must not find it still held by this process, which ends now.
    if (mutex) CloseHandle(mutex);
    if (base::Error err = uninstallFromCopy(*exe)) say(withLog(tr::F("Не удалось удалить: %v", err)));
    return;
  }
  app::tray t;
  t.cls = std::string(kSetupClass);
  t.hidden = true;
  t.menu = [] {
    std::lock_guard lk(menuMu);
    return menuOf ? menuOf() : std::vector<app::menuItem>{};
  };
  std::function<void()> after;
  std::thread opener;
  base::Error err = app::runTray(t, [&] {
    void* w = t.win;
    opener = std::thread([&after, mode, path = *exe, w] {
      after = mode == "install" ? installWindow(path, w) : uninstallWindow(path, w);
    });
  });
  if (opener.joinable()) opener.join();
  if (err) say(withLog(err.Message()));
  if (after) after();
}

}  // namespace klq::setup
