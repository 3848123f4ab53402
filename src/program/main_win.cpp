// klq-client.exe: the resident client, or setup when started with "/install" or "/uninstall".
#include "winsys/real.h"
#include "winsys/sys.h"  // before <windows.h>: it declares the platform's records itself

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/desk_win.h"
#include "app/explorer.h"
#include "app/flows.h"
#include "host/registry.h"
#include "app/lang.h"
#include "app/menu.h"
#include "app/session.h"
#include "app/status.h"
#include "host/system.h"
#include "host/system_win.h"
#include "app/tray.h"
#include "base/log.h"
#include "base/text.h"
#include "setup/autostart.h"
#include "setup/setup.h"
#include "setup/setup_win.h"
#include "tr/tr.h"

namespace klq::app {
namespace {

std::vector<std::string> arguments() {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; argv && i < n; i++) out.push_back(base::ToUtf8(std::u16string(argv[i], argv[i] + wcslen(argv[i]))));
  if (argv) LocalFree(argv);
  return out;
}

// Start with Windows for this user, as setup keeps it.
class windowsAutostart final : public Autostart {
 public:
  bool on() override { return setup::autostart(); }
  base::Error set(bool on) override { return setup::setAutostart(on); }
};

int start() {
  const std::vector<std::string> args = arguments();
  const std::string data = host::dataDir();
  auto exe = setup::runningExe();
  if (const std::string mode = setup::setupMode(args, exe ? *exe : ""); !mode.empty()) {
    setLang(data);
    host::dpiAware();
    setup::runSetup(mode);
    return 0;
  }
  // The language first (the user's choice when it can be read, else the system's), so that even
  // the box saying the data folder cannot be made speaks it.
  setLang(data);
  auto desk = windowsDesk();
  if (base::Error err = host::makeDataDir(data)) {
    desk->say(tr::F("Не удалось создать папку программы: %v", err));
    return 1;
  }
  auto logger = host::openLog(data);
  host::dpiAware();
  auto home = host::homeDir();
  if (!home) {
    desk->say(home.error().Message());
    return 1;
  }
  if (!host::firstStart("Local\\Brevant-KLQ-client")) {
    callRunning();
    return 0;
  }
  base::Error err = host::cloudFiles();
  auto sys = winsys::NewReal();
  for (const char* fn : {"CfRegisterSyncRoot", "CfConnectSyncRoot", "CfExecute"})
    if (!err) err = sys->Missing(fn);
  if (err) {
    base::Logf("cldapi.dll: %v", err);
    desk->say(tr::T("Нужна Windows 10 версии 1709 или новее."));
    return 2;
  }
  base::Logf("KL&Q client %s, %s", host::kVersion, host::systemName());
  auto reg = host::systemRegistry();
  explorer ex{*reg, host::userSID, host::refreshExplorer, data, appIcon()};
  sessionHost host{.sys = sys, .ex = &ex};
  auto cards = windowCards();
  windowsAutostart autostart;
  auto flows = cardFlows({.cards = *cards,
                          .autostart = autostart,
                          .wipe = [&host](app& a) { wipe(a, host, nullptr, nullptr); }});
  app a(host::joinPath(*home, "KL&Q"), host::joinPath(data, "state.json"), data, *desk, *flows);
  a.setLeaving(!args.empty() && args[0] == "/leave");
  a.useConfig(loadConfig(a.configPath(), [&](std::string_view d, bool decrypt) { return desk->protect(d, decrypt); }));
  base::Logf("language: %s", tr::Current().Code);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  tray t;
  t.menu = [&a] { return menu(a); };
  t.click = [&a] { a.open(); };
  t.hidden = a.leaving();
  t.uninstall = [&a] { a.uninstall(); };
  err = runTray(t, [&a, &host, ctx = ctx] { std::thread([&a, &host, ctx] { run(ctx, a, host); }).detach(); });
  cancel();
  (void)a.done.WaitFor(std::chrono::seconds(5));  // what is still in hand after that is abandoned
  if (err) base::Logf("tray: %v", err);
  // The session thread may still run: end the process here, without unwinding what it uses.
  ExitProcess(0);
}

}  // namespace
}  // namespace klq::app

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Before anything can load a library: the libraries the program uses beyond the KnownDLLs are
  // delay-loaded, and so come from the system folder too.
  klq::host::systemFolderDllsOnly();
  return klq::app::start();
}
