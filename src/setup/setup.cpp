#include "setup/setup.h"

#include <algorithm>

#include "host/system.h"
#include "base/log.h"
#include "base/text.h"
#include "setup/autostart.h"
#include "tr/tr.h"

namespace klq::setup {

namespace {

bool separator(char c) { return c == '\\' || c == '/'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

namespace {
std::string logFile;  // set once, before setup's threads start
}  // namespace

std::unique_ptr<base::Logger> openSetupLog(const std::string& dir, const std::string& tempDir) {
  for (const std::string& at : {dir, tempDir}) {
    if (at.empty() || host::makeDataDir(at)) continue;
    const std::string path = host::joinPath(at, "setup.log");
    auto log = base::Logger::Open(base::PathFromUtf8(path));
    if (!log) continue;
    base::Logger* l = log->get();
    (void)base::SetLog([l](std::string_view m) { l->Print(m); });
    logFile = path;
    return std::move(*log);
  }
  return nullptr;
}

const std::string& logPath() { return logFile; }

std::string withLog(std::string text) {
  if (logFile.empty()) return text;
  return text + "\n" + tr::F("Подробности в журнале: %s", logFile);
}

std::string setupMode(const std::vector<std::string>& args, const std::string& exePath) {
  if (!args.empty()) {
    const std::string a = lower(args[0]);
    if (a == "/install") return "install";
    if (a == "/uninstall") return "uninstall";
  }
  if (lower(baseName(exePath)).find("setup") != std::string::npos) return "install";
  return "";
}

std::string installDir() {
  return host::joinPath(host::joinPath(host::getEnv("LOCALAPPDATA"), "Programs"), "Brevant KLQ");
}
std::string installedExe() { return host::joinPath(installDir(), "klq-client.exe"); }
std::string startMenuLink() {
  std::string dir = host::getEnv("APPDATA");
  for (const char* name : {"Microsoft", "Windows", "Start Menu", "Programs"}) dir = host::joinPath(dir, name);
  return host::joinPath(dir, "KL&Q.lnk");
}
std::string uninstallerPath(const std::string& tempDir, uint32_t pid) {
  return host::joinPath(tempDir, std::string(kUninstallerPrefix) + std::to_string(pid) + ".exe");
}

bool runsFromCopy(const std::string& exe, const std::string& dir) { return samePath(dirOf(exe), dir); }
bool isUninstallerCopy(const std::string& exe) { return lower(baseName(exe)).starts_with(kUninstallerPrefix); }

base::Result<std::string> removeCommand(const std::string& name) {
  const std::string_view prefix = kUninstallerPrefix, suffix = ".exe";
  const bool digits = name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
                      name.ends_with(suffix) &&
                      std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return base::Fail(base::Errorf("not a temporary uninstaller: %q", name));
  return "/d /c \"for /l %i in (1,1,30) do @(ping -n 3 127.0.0.1 >nul & del /f /q " + name + " 2>nul & if not exist " +
         name + " exit /b 0)\"";
}

places userPlaces() {
  places p{.installDir = installDir(),
           .installedExe = installedExe(),
           .startMenuLink = startMenuLink(),
           .dataDir = host::dataDir()};
  if (auto home = host::homeDir()) p.syncFolder = host::joinPath(*home, "KL&Q");
  return p;
}

std::string cleanPath(std::string_view p) {
  // A leading "\\" (a share) or a drive stays as the root; the names after it are resolved.
  std::string root;
  size_t i = 0;
  if (p.size() >= 2 && p[1] == ':') {
    root = std::string(p.substr(0, 2));
    i = 2;
  }
  if (i < p.size() && separator(p[i])) {
    root += '\\';
    if (i == 0 && p.size() > 1 && separator(p[1])) root += '\\';
  }
  std::vector<std::string_view> names;
  while (i < p.size()) {
    while (i < p.size() && separator(p[i])) i++;
    size_t j = i;
    while (j < p.size() && !separator(p[j])) j++;
    std::string_view name = p.substr(i, j - i);
    i = j;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty() && names.back() != "..")
        names.pop_back();
      else if (root.empty())
        names.push_back(name);  // a relative path keeps what it cannot resolve
      continue;
    }
    names.push_back(name);
  }
  std::string out = root;
  for (size_t k = 0; k < names.size(); k++) {
    if (k) out += '\\';
    out += names[k];
  }
  return out.empty() ? "." : out;
}

bool samePath(std::string_view a, std::string_view b) {
  return base::FoldKey(cleanPath(a)) == base::FoldKey(cleanPath(b));
}

std::string dirOf(std::string_view p) {
  size_t i = p.size();
  while (i > 0 && !separator(p[i - 1])) i--;
  if (i == 0) return "";
  size_t end = i - 1;
  while (end > 0 && separator(p[end - 1])) end--;
  if (end == 0 || (end == 2 && p[1] == ':')) end++;  // the root keeps its separator
  return std::string(p.substr(0, end));
}

std::string baseName(std::string_view p) {
  size_t i = p.size();
  while (i > 0 && !separator(p[i - 1])) i--;
  return std::string(p.substr(i));
}

std::string installedVersion(Machine& m, host::Registry& reg, const places& p) {
  if (!m.exists(p.installedExe)) return "";
  auto key = reg.open(host::hive::user, std::string(kAppKey));
  if (!key) return "";
  auto v = (*key)->get("DisplayVersion");
  return v && v->type == host::regValue::sz ? v->text : "";
}

std::string versionLabel(const std::string& installed, std::string_view current) {
  if (installed.empty() || installed == current) return std::string(current);
  return installed + " → " + std::string(current);
}

setupTexts textsFor(const std::string& installed) {
  if (installed.empty()) return {"Установка KL&Q", "Установить", std::string(host::kVersion)};
  return {"Обновление KL&Q", "Обновить", versionLabel(installed, host::kVersion)};
}

base::Error registerApp(Machine& m, host::Registry& reg, const std::string& exe) {
  KLQ_TRY_ASSIGN(auto key, reg.create(host::hive::user, std::string(kAppKey)));
  auto size = m.fileSize(exe);
  const uint32_t kib = size ? uint32_t(*size / 1024) : 0;
  auto text = [](std::string s) { return host::regValue{.type = host::regValue::sz, .text = std::move(s)}; };
  auto number = [](uint32_t n) { return host::regValue{.type = host::regValue::dword, .num = n}; };
  const std::pair<const char*, host::regValue> values[] = {
      {"DisplayName", text("KL&Q")},
      {"DisplayVersion", text(std::string(host::kVersion))},
      {"Publisher", text(std::string(kPublisher))},
      {"DisplayIcon", text(exe + ",0")},
      {"InstallLocation", text(dirOf(exe))},
      {"UninstallString", text("\"" + exe + "\" /uninstall")},
      {"URLInfoAbout", text(std::string(kMakerAddress))},
      {"InstallDate", text(m.today())},
      {"NoModify", number(1)},
      {"NoRepair", number(1)},
      {"EstimatedSize", number(kib)},
  };
  for (const auto& [name, v] : values) KLQ_TRY(key->set(name, v));
  return {};
}

namespace {

// Puts source in place of the installed executable; on any failure the previous one stays.
base::Error swap(Machine& m, const std::string& source, const std::string& exe) {
  const std::string fresh = exe + ".new", old = exe + ".old";
  KLQ_TRY(m.copyFile(source, fresh));
  (void)m.removeFile(old);  // one that stays makes the next step fail
  if (base::Error err = m.rename(exe, old); err && !base::Is(err, base::ErrNotFound)) {
    (void)m.removeFile(fresh);  // the copy is of no use now
    return err;
  }
  if (base::Error err = m.rename(fresh, exe)) {
    if (base::Error back = m.rename(old, exe); back && !base::Is(back, base::ErrNotFound))
      base::Logf("install: putting back %s: %v", exe, back);
    (void)m.removeFile(fresh);  // the copy is of no use now
    return err;
  }
  if (base::Error err = m.removeFile(old); err && !base::Is(err, base::ErrNotFound))
    base::Logf("install: %v", err);  // a stale ".old" is replaced next time
  return {};
}

}  // namespace

base::Error install(Machine& m, host::Registry& reg, const places& p, const std::string& source) {
  KLQ_TRY(m.stopClient(false));
  KLQ_TRY(m.makeDirs(p.installDir));
  if (!samePath(source, p.installedExe)) KLQ_TRY(swap(m, source, p.installedExe));
  if (base::Error err = m.makeShortcut(p.startMenuLink, p.installedExe, tr::T("Клиент для Windows")))
    base::Logf("shortcut: %v", err);
  KLQ_TRY(registerApp(m, reg, p.installedExe));
  if (autostart(reg))
    if (base::Error err = setAutostartTo(reg, p.installedExe)) base::Logf("autostart: %v", err);
  return {};
}

namespace {

// The shell may hold the shortcut for a moment: it is tried again before it is left behind.
void removeShortcut(Machine& m, const std::string& link) {
  base::Error err;
  for (int i = 0; i < kShortcutTries; i++) {
    if (i > 0) m.pause(kShortcutWait);
    err = m.removeFile(link);
    if (!err || base::Is(err, base::ErrNotFound)) return;
  }
  base::Logf("shortcut: %s stays: %v", link, err);
}

}  // namespace

removal uninstall(Machine& m, host::Registry& reg, const places& p) {
  if (base::Error err = m.stopClient(true)) return {.err = err};
  if (base::Error err = setAutostart(reg, false, "")) base::Logf("autostart: %v", err);
  m.hideFromExplorer();
  removeShortcut(m, p.startMenuLink);
  if (base::Error err = reg.removeKey(host::hive::user, std::string(kAppKey)); err && !base::Is(err, base::ErrNotFound))
    base::Logf("apps: %v", err);
  removal r;
  r.err = m.removeAll(p.installDir);
  base::Error data = m.removeAll(p.dataDir);
  (void)m.removeDir(dirOf(p.dataDir));  // succeeds only when nothing else of the maker is left
  if (!r.err) r.err = data;
  if (!p.syncFolder.empty() && m.exists(p.syncFolder)) r.folder = p.syncFolder;
  return r;
}

base::Error stopClient(Processes& ps, bool forUninstall, const std::string& installed, const std::string& running) {
  std::unique_ptr<Processes::Process> proc;
  if (uintptr_t win = ps.findTray()) {
    KLQ_TRY_ASSIGN(proc, ps.openOwner(win));
    ps.post(win, forUninstall);
  } else {
    if (!forUninstall) return {};
    // No client runs: one started to leave removes the local copies all the same.
    const std::string exe = ps.exists(installed) ? installed : running;
    KLQ_TRY_ASSIGN(proc, ps.start(exe, "/leave"));
  }
  if (proc->wait(forUninstall ? kUninstallWait : kInstallWait)) return {};
  if (!forUninstall) return tr::Errorf("Закройте KL&Q в меню значка возле часов и попробуйте ещё раз.");
  base::Log("uninstall: the client did not sign out in time");
  if (uintptr_t win = ps.findTray()) ps.post(win, false);
  if (proc->wait(kCloseWait)) return {};
  proc->terminate(1);
  (void)proc->wait(kKillWait);
  return {};
}

}  // namespace klq::setup
