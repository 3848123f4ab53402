// Setup under Windows (wine in the test run, with a prefix of its own so that no other test's
// client window or registry value is in the way): installing from the setup-named file, updating
// with a failed swap, "/install" of the installed executable, uninstalling with and without a
// running client and with unsent files left, and the whole program: "/UNINSTALL" from the
// installed copy through the temporary uninstaller, which is deleted after it ends, also from a
// temporary folder whose path holds "%"; and installing from the setup file, which starts the
// installed client when its card closes.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/windows_win.h"
#include "base/text.h"
#include "base/wide.h"
#include "host/registry.h"
#include "host/system.h"
#include "host/winerror.h"
#include "setup/autostart.h"
#include "setup/setup.h"
#include "setup/setup_win.h"
#include "tr/tr.h"

namespace klq::setup {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) { return host::getEnv(name); }
void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(base::Wide(name).c_str(), base::Wide(value).c_str());
}

void append(const std::string& path, const std::string& line) {
  std::ofstream f(fs::path(base::Wide(path)), std::ios::app | std::ios::binary);
  f << line << "\n";
}
std::string readAll(const std::string& path) {
  std::ifstream f(fs::path(base::Wide(path)), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
bool exists(const std::string& path) { return GetFileAttributesW(base::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// --- the stand-in client ---
//
// This test program is also the client the tests stop: with "--stand-in-client" it shows a window
// of the client's tray class and quits on the sign-out request or WM_CLOSE; with "/leave" (as the
// installed executable it is started to sign out) it just ends. Each writes what it did to the
// file named by KLQ_STAND_IN.

UINT signOutMessage = 0;

LRESULT CALLBACK standInProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == signOutMessage || msg == WM_CLOSE) {
    append(env("KLQ_STAND_IN"), msg == WM_CLOSE ? "closed" : "signed out");
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

int standIn(const std::wstring& how) {
  if (how == L"/leave") {
    append(env("KLQ_STAND_IN"), "left");
    return 0;
  }
  signOutMessage = RegisterWindowMessageW(L"BrevantKLQUninstall");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = standInProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"BrevantKLQTray";
  RegisterClassExW(&wc);
  CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return 0;
}

const bool asStandIn = [] {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (argv && n >= 2 && (std::wstring(argv[1]) == L"--stand-in-client" || std::wstring(argv[1]) == L"/leave"))
    ExitProcess(UINT(standIn(argv[1])));
  // Every process the tests start, and the ones those start, ends with this one: none outlives a
  // failed test and keeps its output open.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
  limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job && SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit))
    AssignProcessToJobObject(job, GetCurrentProcess());
  return false;
}();

// Waits until every process of this program file name has ended.
void waitForProcesses(const wchar_t* name) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (_wcsicmp(e.szExeFile, name) == 0)
      if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, e.th32ProcessID)) {
        WaitForSingleObject(p, 60000);
        CloseHandle(p);
      }
  CloseHandle(snap);
}

HANDLE start(const std::string& exe, const std::string& args) {
  std::wstring cmd = base::Wide("\"" + exe + "\" " + args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(base::Wide(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

std::string self() { return *runningExe(); }

// The program file of the build: build/<preset>/src/program/klq-client.exe.
std::string clientPath() {
  std::string p = self();
  for (int i = 0; i < 3; i++) p = dirOf(p);  // tests\setup, tests, the build folder
  return p + "\\src\\program\\klq-client.exe";
}

// Polls until done() holds, for at most about a minute; the result says whether it did.
template <class F>
bool eventually(F done, int tenths = 600) {
  for (int i = 0; i < tenths; i++) {
    if (done()) return true;
    Sleep(100);
  }
  return done();
}

// --- the user's places in a scratch folder ---

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tr::Set("en"));
    temp = env("TEMP");
    root = fs::temp_directory_path() / ("klq-setup-test-" + std::to_string(std::random_device()()));
    for (const char* d : {"local", "roaming", "home", "downloads", "temp"}) fs::create_directories(root / d);
    setEnv("LOCALAPPDATA", path("local"));
    setEnv("APPDATA", path("roaming"));
    setEnv("USERPROFILE", path("home"));
    setEnv("KLQ_STAND_IN", path("stand-in.txt"));
    clearRegistry();
    ASSERT_FALSE(FindWindowW(L"BrevantKLQTray", nullptr)) << "a client of another test runs in this prefix";
  }
  void TearDown() override {
    setEnv("TEMP", temp);
    setEnv("TMP", temp);
    clearRegistry();
    std::error_code ec;
    fs::remove_all(root, ec);
    tr::Set("ru");
  }
  static void clearRegistry() {
    RegDeleteKeyW(HKEY_CURRENT_USER, base::Wide(kAppKey).c_str());
    HKEY k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, base::Wide(kRunKey).c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
      RegDeleteValueW(k, base::Wide(kRunValue).c_str());
      RegCloseKey(k);
    }
  }
  std::string path(const std::string& name) const { return base::Narrow((root / base::Wide(name)).wstring()); }
  std::string standInLog() { return readAll(path("stand-in.txt")); }

  // The setup-named copy of a program, as downloaded.
  std::string downloaded(const std::string& exe) {
    const std::string p = path("downloads") + "\\KLQ-Setup.exe";
    EXPECT_FALSE(copyFile(exe, p));
    return p;
  }
  base::Error installFrom(const std::string& source) {
    auto reg = host::systemRegistry();
    auto m = windowsMachine(*reg);
    return install(*m, *reg, userPlaces(), source);
  }
  removal uninstallNow() {
    auto reg = host::systemRegistry();
    auto m = windowsMachine(*reg);
    return uninstall(*m, *reg, userPlaces());
  }
  std::map<std::string, host::regValue> entry() {
    std::map<std::string, host::regValue> out;
    auto reg = host::systemRegistry();
    auto key = reg->open(host::hive::user, std::string(kAppKey));
    if (!key) return out;
    for (const char* name : {"DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "InstallLocation",
                             "UninstallString", "URLInfoAbout", "InstallDate", "NoModify", "NoRepair", "EstimatedSize"})
      if (auto v = (*key)->get(name)) out[name] = *v;
    return out;
  }
  // A stand-in client that runs until it is asked to sign out or quit.
  HANDLE runStandIn() {
    HANDLE p = start(self(), "--stand-in-client");
    EXPECT_TRUE(p);
    EXPECT_TRUE(eventually([] { return FindWindowW(L"BrevantKLQTray", nullptr) != nullptr; }));
    return p;
  }

  fs::path root;
  std::string temp;
};

host::regValue sz(std::string s) { return {.type = host::regValue::sz, .text = std::move(s)}; }
host::regValue dword(uint32_t n) { return {.type = host::regValue::dword, .num = n}; }

// Where a shell link points.
std::string linkTarget(const std::string& link) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* sl = nullptr;
  IPersistFile* pf = nullptr;
  std::string target;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&sl))) &&
      SUCCEEDED(sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf))) &&
      SUCCEEDED(pf->Load(base::Wide(link).c_str(), STGM_READ))) {
    wchar_t buf[MAX_PATH] = {};
    if (SUCCEEDED(sl->GetPath(buf, MAX_PATH, nullptr, 0))) target = base::Narrow(buf);
  }
  if (pf) pf->Release();
  if (sl) sl->Release();
  CoUninitialize();
  return target;
}

TEST_F(Setup, InstallFromTheSetupFile) {
  const std::string source = downloaded(self());
  EXPECT_EQ(setupMode({}, source), "install");
  ASSERT_FALSE(installFrom(source));

  const std::string exe = installedExe();
  EXPECT_TRUE(samePath(exe, path("local") + "\\Programs\\Brevant KLQ\\klq-client.exe"));
  EXPECT_EQ(readAll(exe), readAll(source));
  EXPECT_FALSE(exists(exe + ".new"));
  EXPECT_FALSE(exists(exe + ".old"));
  EXPECT_TRUE(samePath(startMenuLink(), path("roaming") + "\\Microsoft\\Windows\\Start Menu\\Programs\\KL&Q.lnk"));
  ASSERT_TRUE(exists(startMenuLink()));
  EXPECT_TRUE(samePath(linkTarget(startMenuLink()), exe)) << linkTarget(startMenuLink());

  SYSTEMTIME t;
  GetLocalTime(&t);
  char today[16];
  snprintf(today, sizeof today, "%04d%02d%02d", t.wYear, t.wMonth, t.wDay);
  const std::map<std::string, host::regValue> want = {
      {"DisplayName", sz("KL&Q")},
      {"DisplayVersion", sz("0.4.0")},
      {"Publisher", sz("Brevant LAB")},
      {"DisplayIcon", sz(exe + ",0")},
      {"InstallLocation", sz(installDir())},
      {"UninstallString", sz("\"" + exe + "\" /uninstall")},
      {"URLInfoAbout", sz(std::string(kMakerAddress))},
      {"InstallDate", sz(today)},
      {"NoModify", dword(1)},
      {"NoRepair", dword(1)},
      {"EstimatedSize", dword(uint32_t(fs::file_size(fs::path(base::Wide(exe))) / 1024))},
  };
  EXPECT_EQ(entry(), want);
  EXPECT_FALSE(autostart()) << "the Run value is left alone when absent";
  HKEY machine;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::Wide(kAppKey).c_str(), 0, KEY_READ, &machine), ERROR_SUCCESS);

  // An update points a Run value that exists at the installed copy.
  ASSERT_FALSE(setAutostartTo(path("downloads") + "\\old\\klq-client.exe"));
  ASSERT_FALSE(installFrom(source));
  auto reg = host::systemRegistry();
  EXPECT_EQ(*(*reg->open(host::hive::user, std::string(kRunKey)))->get(std::string(kRunValue)), sz("\"" + exe + "\""));
}

// Fails one step of the real machine.
class failing final : public Machine {
 public:
  failing(Machine& m, std::string op) : m_(m), op_(std::move(op)) {}
  bool exists(const std::string& p) override { return m_.exists(p); }
  base::Result<uint64_t> fileSize(const std::string& p) override { return m_.fileSize(p); }
  base::Error makeDirs(const std::string& p) override { return m_.makeDirs(p); }
  base::Error copyFile(const std::string& a, const std::string& b) override { return m_.copyFile(a, b); }
  base::Error rename(const std::string& a, const std::string& b) override {
    if (op_ == "rename to " + baseName(b)) {
      op_.clear();  // once: putting the old one back works
      return base::New("the swap fails");
    }
    return m_.rename(a, b);
  }
  base::Error removeFile(const std::string& p) override { return m_.removeFile(p); }
  base::Error removeAll(const std::string& p) override { return m_.removeAll(p); }
  base::Error removeDir(const std::string& p) override { return m_.removeDir(p); }
  base::Error makeShortcut(const std::string& l, const std::string& t, const std::string& d) override {
    return m_.makeShortcut(l, t, d);
  }
  base::Error stopClient(bool u) override { return m_.stopClient(u); }
  void hideFromExplorer() override { m_.hideFromExplorer(); }
  std::string today() override { return m_.today(); }
  void pause(std::chrono::milliseconds d) override { m_.pause(d); }

 private:
  Machine& m_;
  std::string op_;
};

TEST_F(Setup, UpdateWithAFailedSwapKeepsTheOldExecutable) {
  ASSERT_FALSE(installFrom(downloaded(self())));
  const std::string exe = installedExe();
  { std::ofstream(fs::path(base::Wide(exe)), std::ios::binary | std::ios::trunc) << "the version before"; }
  const std::string update = path("downloads") + "\\update.exe";
  { std::ofstream(fs::path(base::Wide(update)), std::ios::binary) << "the new version"; }
  auto reg = host::systemRegistry();
  auto real = windowsMachine(*reg);
  failing m(*real, "rename to klq-client.exe");
  base::Error err = install(m, *reg, userPlaces(), update);
  EXPECT_EQ(err.Message(), "the swap fails");
  EXPECT_EQ(readAll(exe), "the version before");
  EXPECT_FALSE(exists(exe + ".new"));
  EXPECT_FALSE(exists(exe + ".old"));

  ASSERT_FALSE(install(*real, *reg, userPlaces(), update)) << "and a later try works";
  EXPECT_EQ(readAll(exe), "the new version");
}

TEST_F(Setup, InstallOfTheInstalledExecutableSkipsTheCopy) {
  ASSERT_FALSE(installFrom(downloaded(self())));
  const std::string exe = installedExe();
  { std::ofstream(fs::path(base::Wide(exe)), std::ios::binary | std::ios::trunc) << "installed"; }
  clearRegistry();
  DeleteFileW(base::Wide(startMenuLink()).c_str());
  const std::string itself = dirOf(exe) + "\\.\\KLQ-CLIENT.EXE";
  EXPECT_EQ(setupMode({"/install"}, itself), "install");
  ASSERT_FALSE(installFrom(itself));
  EXPECT_EQ(readAll(exe), "installed");
  EXPECT_EQ(entry()["UninstallString"], sz("\"" + exe + "\" /uninstall")) << "the entry is written again";
  EXPECT_TRUE(exists(startMenuLink())) << "and the shortcut";
}

TEST_F(Setup, UninstallWithARunningClient) {
  ASSERT_FALSE(installFrom(downloaded(self())));
  ASSERT_FALSE(setAutostartTo(installedExe()));
  fs::create_directories(fs::path(base::Wide(host::dataDir())));
  append(host::dataDir() + "\\config.json", "{}");
  HANDLE client = runStandIn();
  removal r = uninstallNow();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_OBJECT_0) << "the client has quit";
  CloseHandle(client);
  EXPECT_EQ(standInLog(), "signed out\n");
  EXPECT_EQ(r.folder, "");
  EXPECT_FALSE(exists(installDir()));
  EXPECT_FALSE(exists(startMenuLink()));
  EXPECT_FALSE(exists(host::dataDir()));
  EXPECT_FALSE(exists(dirOf(host::dataDir()))) << "the maker's folder, empty now";
  EXPECT_TRUE(entry().empty());
  EXPECT_FALSE(autostart());
}

TEST_F(Setup, UninstallWithoutAClientStartsOneToLeave) {
  ASSERT_FALSE(installFrom(downloaded(self())));
  fs::create_directories(fs::path(base::Wide(path("home") + "\\KL&Q")));
  append(path("home") + "\\KL&Q\\draft.txt", "not sent");
  removal r = uninstallNow();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(standInLog(), "left\n") << "the installed executable was started with /leave";
  EXPECT_TRUE(samePath(r.folder, path("home") + "\\KL&Q")) << "unsent files keep the folder";
  EXPECT_EQ(readAll(path("home") + "\\KL&Q\\draft.txt"), "not sent\n");
  EXPECT_FALSE(exists(installDir()));
}

TEST(Machine, AFolderThatCannotBeMadeIsExplainedInTheSystemsOwnWords) {
  // The library reports some of these through the C library's codes, some through Windows' own.
  const fs::path dir = fs::temp_directory_path() / ("klq-machine-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  { std::ofstream(dir / "file") << "x"; }
  // What Windows itself says when asked to make the same folder.
  auto systemSays = [](const std::string& path) {
    return CreateDirectoryW(base::Wide(path).c_str(), nullptr) ? host::winError(0) : host::lastError();
  };
  auto reg = host::systemRegistry();
  auto m = windowsMachine(*reg);
  for (const std::string& path :
       {base::Narrow((dir / "file" / "sub").wstring()), base::Narrow((dir / "a<b").wstring())}) {
    base::Error err = m->makeDirs(path);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Message(), "mkdir " + path + ": " + systemSays(path).Message());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// --- the whole program ---

TEST(Program, ResourcesAskForNoRightsAndCarryTheVersion) {
  const std::wstring exe = base::Wide(clientPath());
  HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(m);
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_TRUE(r) << "a manifest";
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(m, r))), SizeofResource(m, r));
  for (const char* want :
       {"level=\"asInvoker\"", ">PerMonitorV2<", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""})
    EXPECT_NE(manifest.find(want), std::string::npos) << want;
  EXPECT_TRUE(FindResourceW(m, MAKEINTRESOURCEW(1), RT_GROUP_ICON)) << "the icon";
  FreeLibrary(m);

  DWORD ignored = 0;
  std::string info(GetFileVersionInfoSizeW(exe.c_str(), &ignored), '\0');
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, DWORD(info.size()), info.data()));
  wchar_t* text = nullptr;
  UINT n = 0;
  ASSERT_TRUE(
      VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", reinterpret_cast<void**>(&text), &n));
  EXPECT_EQ(base::Narrow(text), std::string(host::kVersion));
}

// A top-level window of the class, in the process pid (0: any).
HWND windowOf(DWORD pid, const wchar_t* cls) { return app::test::findWindow(pid, cls); }

// The card's button with one of these captions (English or Russian), or none.
HWND button(HWND card, std::initializer_list<const char*> captions) {
  for (int id = 100; id < 130; id++) {
    HWND b = GetDlgItem(card, id);
    if (!b) continue;
    wchar_t text[128] = {};
    GetWindowTextW(b, text, 128);
    for (const char* c : captions)
      if (base::Narrow(text) == c) return b;
  }
  return nullptr;
}

// Clicks the button as the mouse would: its notification to the card.
void click(HWND card, HWND b) {
  PostMessageW(card, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED), reinterpret_cast<LPARAM>(b));
}

TEST_F(Setup, UninstallInCapitalsRunsFromATemporaryCopyThatIsDeletedAfterwards) {
  // The temporary folder's path holds "%": the command that deletes the copy must not change.
  const std::string temp = path("temp") + "\\100% %USERNAME% %TEMP%";
  fs::create_directories(fs::path(base::Wide(temp)));
  setEnv("TEMP", temp);
  setEnv("TMP", temp);
  ASSERT_FALSE(installFrom(clientPath()));
  HANDLE client = runStandIn();

  HANDLE launcher = start(installedExe(), "/UNINSTALL");
  ASSERT_TRUE(launcher);
  ASSERT_EQ(WaitForSingleObject(launcher, 60000), WAIT_OBJECT_0) << "the installed copy hands over and ends";
  const std::string copy = uninstallerPath(temp, GetProcessId(launcher));
  CloseHandle(launcher);
  EXPECT_TRUE(exists(copy)) << copy;

  HWND card = nullptr;
  ASSERT_TRUE(eventually([&] { return (card = windowOf(0, L"BrevantKLQCard")) != nullptr; })) << "the remove card";
  DWORD pid = 0;
  GetWindowThreadProcessId(card, &pid);
  HANDLE uninstaller = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_TRUE(uninstaller);
  HWND remove = nullptr;
  ASSERT_TRUE(eventually([&] { return (remove = button(card, {"Remove", "Удалить"})) != nullptr; }));
  click(card, remove);
  HWND close = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        return (close = button(card, {"Close", "Закрыть"})) != nullptr;
      },
      1800))
      << "the result view";
  EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_OBJECT_0);
  EXPECT_EQ(standInLog(), "signed out\n");
  EXPECT_FALSE(exists(installDir()));
  EXPECT_TRUE(entry().empty());

  PostMessageW(card, WM_CLOSE, 0, 0);
  ASSERT_EQ(WaitForSingleObject(uninstaller, 60000), WAIT_OBJECT_0) << "the uninstaller ends with its card";
  CloseHandle(uninstaller);
  CloseHandle(client);
  EXPECT_TRUE(eventually([&] { return !exists(copy); }, 1200)) << "the temporary copy is deleted: " << copy;
  EXPECT_TRUE(fs::exists(fs::path(base::Wide(temp)))) << "and nothing else";
}

TEST_F(Setup, SetupFileInstallsAndStartsTheClientWhenItsCardCloses) {
  // A client already runs, as far as a new one can tell: the one started at the end hands over and
  // ends, after opening its log in the data folder. Setup keeps its own log there.
  const std::string clientLog = host::joinPath(host::dataDir(), "client.log");
  const std::string setupLog = host::joinPath(host::dataDir(), "setup.log");
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Brevant-KLQ-client");
  const std::string source = downloaded(clientPath());

  // Closed before installing: nothing is installed and nothing started.
  HANDLE early = start(source, "");
  ASSERT_TRUE(early);
  HWND first = nullptr;
  ASSERT_TRUE(eventually([&] { return (first = windowOf(GetProcessId(early), L"BrevantKLQCard")) != nullptr; }));
  PostMessageW(first, WM_CLOSE, 0, 0);
  ASSERT_EQ(WaitForSingleObject(early, 60000), WAIT_OBJECT_0) << "it ends without a word";
  CloseHandle(early);
  EXPECT_FALSE(exists(installedExe()));
  EXPECT_FALSE(exists(clientLog));
  EXPECT_TRUE(exists(setupLog));

  HANDLE setup = start(source, "");
  ASSERT_TRUE(setup);
  HWND card = nullptr;
  ASSERT_TRUE(eventually([&] { return (card = windowOf(GetProcessId(setup), L"BrevantKLQCard")) != nullptr; }));
  HWND installButton = nullptr;
  ASSERT_TRUE(eventually([&] { return (installButton = button(card, {"Install", "Установить"})) != nullptr; }));
  click(card, installButton);
  ASSERT_TRUE(eventually(
      [&] {
        return button(card, {"Start KL&Q", "Запустить KL&Q"}) != nullptr;
      },
      900))
      << "the done view";
  EXPECT_TRUE(exists(installedExe()));
  EXPECT_EQ(entry()["DisplayVersion"], sz("0.4.0"));
  EXPECT_FALSE(exists(clientLog)) << "no client yet";

  PostMessageW(card, WM_CLOSE, 0, 0);  // the close box
  ASSERT_EQ(WaitForSingleObject(setup, 60000), WAIT_OBJECT_0);
  CloseHandle(setup);
  EXPECT_TRUE(eventually([&] { return exists(clientLog); })) << "the installed client was started";
  waitForProcesses(L"klq-client.exe");  // past its check of the mutex: it hands over and ends
  CloseHandle(mutex);
}

}  // namespace
}  // namespace klq::setup
