// The Windows side of the application under the real system: DPAPI and config.json, the registry
// entries, the tray window, and klq-client.exe's own start when another client runs or when the
// Cloud Files API is missing.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "app/config.h"
#include "app/desk_win.h"
#include "app/explorer.h"
#include "app/fixture.h"
#include "app/lang.h"
#include "app/status.h"
#include "app/tray.h"
#include "app/windows_win.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/text.h"
#include "base/wide.h"
#include "host/registry.h"
#include "host/system.h"
#include "host/system_win.h"
#include "support/eventually.h"
#include "tr/tr.h"

namespace klq::app {
namespace {

using test::caughtLog;
using test::scratch;

TEST(Desktop, TokenProtectedForThisUserAndReadBack) {
  auto sealed = dpapi("bearer-123", false);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->find("bearer-123"), std::string::npos);
  EXPECT_EQ(*dpapi(*sealed, true), "bearer-123");
  EXPECT_EQ(*dpapi("", false), "");
  EXPECT_FALSE(dpapi("not a protected blob", true));

  scratch s;
  caughtLog log;
  const std::string path = s.path("config.json");
  config c{.Base = "https://files.example", .Login = "anna", .token = "bearer-123"};
  ASSERT_FALSE(save(c, path, dpapi));
  const std::string file = *base::ReadWholeFile(path);
  EXPECT_TRUE(file.starts_with("{\n \"base\": \"https://files.example\",\n \"login\": \"anna\",\n \"token\": \"")) << file;
  EXPECT_TRUE(file.ends_with("\"\n}"));
  EXPECT_EQ(loadConfig(path, dpapi).token, "bearer-123");

  // A token sealed elsewhere: server and account stay, the token does not, the log says why.
  const std::string foreign = "{\n \"base\": \"https://files.example\",\n \"login\": \"anna\",\n \"token\": \"" +
                              base::kStdBase64.Encode("\x01\x00\x00\x00 sealed by someone else") + "\"\n}";
  { auto f = base::File::Open(path, base::File::kWrite); ASSERT_FALSE(f->Write(foreign)); }
  config back = loadConfig(path, dpapi);
  EXPECT_EQ(back.Base, "https://files.example");
  EXPECT_EQ(back.Login, "anna");
  EXPECT_EQ(back.token, "");
  EXPECT_TRUE(log.has("token: "));
}

// The machine's hive refused, as for a user without administrator rights.
class noMachine final : public host::Registry {
 public:
  explicit noMachine(host::Registry& r) : r_(r) {}
  base::Result<std::unique_ptr<Key>> create(host::hive h, const std::string& p) override {
    if (h == host::hive::machine) return base::Fail(base::New("access denied"));
    return r_.create(h, p);
  }
  base::Result<std::unique_ptr<Key>> open(host::hive h, const std::string& p) override { return r_.open(h, p); }
  base::Result<std::vector<std::string>> subkeys(host::hive h, const std::string& p) override { return r_.subkeys(h, p); }
  base::Error removeKey(host::hive h, const std::string& p) override { return r_.removeKey(h, p); }

 private:
  host::Registry& r_;
};

DWORD rawType(const std::string& key, const std::string& name, std::wstring* text = nullptr, DWORD* num = nullptr) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, base::Wide(key).c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return 0;
  DWORD type = 0;
  BYTE buf[2048];
  DWORD size = sizeof buf;
  const LSTATUS s = RegQueryValueExW(k, base::Wide(name).c_str(), nullptr, &type, buf, &size);
  RegCloseKey(k);
  if (s != ERROR_SUCCESS) return 0;
  if (text) *text = std::wstring(reinterpret_cast<wchar_t*>(buf), size / 2 - 1);
  if (num) std::memcpy(num, buf, 4);
  return type;
}

TEST(Desktop, ExplorerEntriesWrittenAndRemoved) {
  auto sid = host::userSID();
  ASSERT_TRUE(sid) << sid.error().Message();
  EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;

  auto real = host::systemRegistry();
  noMachine reg(*real);
  scratch s;
  caughtLog log;
  int refreshes = 0;
  explorer ex{reg, host::userSID, [&] { refreshes++; }, s.path(), appIcon()};
  const std::string root = "C:\\Users\\Анна Мария\\KL&Q";
  showInExplorer(ex, root);
  EXPECT_TRUE(log.has("explorer menu: SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\"));
  EXPECT_FALSE(log.has("explorer side bar: "));

  std::wstring text;
  DWORD num = 0;
  EXPECT_EQ(rawType(clsidKey() + "\\Instance\\InitPropertyBag", "TargetFolderPath", &text), DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(text, base::Wide(root));
  EXPECT_EQ(rawType(clsidKey() + "\\ShellFolder", "Attributes", nullptr, &num), DWORD(REG_DWORD));
  EXPECT_EQ(num, 0xF080004Du);
  EXPECT_EQ(rawType(clsidKey(), "", &text), DWORD(REG_SZ));
  EXPECT_EQ(text, L"KL&Q");

  // Usage values only when they change.
  const dc::Usage u{.Used = 50, .Limit = 200, .Limited = true};
  EXPECT_TRUE(showUsage(*real, clsidKey(), u).first);
  EXPECT_EQ(rawType(clsidKey(), "System.PercentFull", nullptr, &num), DWORD(REG_DWORD));
  EXPECT_EQ(num, 25u);
  auto [again, err] = showUsage(*real, clsidKey(), u);
  EXPECT_FALSE(again);
  EXPECT_FALSE(err) << err.Message();

  hideFromExplorer(ex);
  EXPECT_TRUE(base::Is(real->subkeys(host::hive::user, clsidKey()).error(), base::ErrNotFound));
  EXPECT_EQ(rawType("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel",
                    std::string(kClassID)),
            0u);
  const size_t lines = log.all().size();
  hideFromExplorer(ex);
  EXPECT_EQ(log.all().size(), lines);
  EXPECT_EQ(refreshes, 3);
}

// The program file beside this test's: build/<preset>/src/program/klq-client.exe.
std::wstring clientPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring p(self);
  p = p.substr(0, p.rfind(L'\\'));  // tests\app
  p = p.substr(0, p.rfind(L'\\'));  // tests
  p = p.substr(0, p.rfind(L'\\'));  // the build folder
  return p + L"\\src\\program\\klq-client.exe";
}

// Starts the client with its own data folder; returns the process handle.
HANDLE startClient(const std::string& localAppData) {
  std::wstring env;
  for (wchar_t* e = GetEnvironmentStringsW(), *p = e; *p; p += wcslen(p) + 1) {
    if (_wcsnicmp(p, L"LOCALAPPDATA=", 13) != 0) env += std::wstring(p) + L'\0';
    if (!p[wcslen(p) + 1]) FreeEnvironmentStringsW(e);
  }
  env += L"LOCALAPPDATA=" + base::Wide(localAppData) + L'\0';
  env += L'\0';
  std::wstring cmd = L"\"" + clientPath() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                      &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// The message box the process shows, once it is up (within 60 s).
HWND messageBoxOf(HANDLE process) { return test::windowOf(process, L"#32770"); }

TEST(Desktop, ABoxBeforeTheDataFolderSpeaksTheSystemsLanguage) {
  // The data folder cannot be made: where it should go is a file.
  scratch s;
  { auto f = base::File::Open(s.path("local"), base::File::kWrite); ASSERT_FALSE(f->Write("x")); }
  HANDLE p = startClient(s.path("local"));
  ASSERT_TRUE(p);
  HWND box = messageBoxOf(p);
  ASSERT_TRUE(box) << "no message box";
  const std::wstring text = test::boxText(box);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(WaitForSingleObject(p, 30000), WAIT_OBJECT_0);
  CloseHandle(p);
  (void)tr::Set(windowsLang());
  const std::string want = tr::F("Не удалось создать папку программы: %v", base::New(""));
  EXPECT_EQ(base::ToUtf8(std::u16string(text.begin(), text.end())).substr(0, want.size()), want);
}

TEST(Desktop, ClientWithoutCloudFilesSaysSoAndEnds) {
  if (host::hasCloudFiles()) GTEST_SKIP() << "this Windows has the Cloud Files API";
  scratch s;
  HANDLE p = startClient(s.path());
  ASSERT_TRUE(p);
  HWND box = messageBoxOf(p);
  ASSERT_TRUE(box) << "no message box";
  const std::wstring text = test::boxText(box);
  (void)tr::Set("en");
  EXPECT_EQ(text, base::Wide(tr::T("Нужна Windows 10 версии 1709 или новее.")));
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(WaitForSingleObject(p, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(p, &code);
  CloseHandle(p);
  EXPECT_EQ(code, 2u);
  auto log = base::ReadWholeFile(host::joinPath(host::joinPath(host::joinPath(s.path(), "Brevant"), "KLQ"), "client.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("cldapi.dll: "), std::string::npos) << *log;
}

TEST(Desktop, TrayWindowAndASecondStart) {
  tray t;
  std::atomic<int> clicks{0};
  t.click = [&] { clicks++; };
  std::atomic<bool> started{false};
  base::Error result = base::New("still running");
  std::thread loop([&] { result = runTray(t, [&] { started = true; }); });
  ASSERT_TRUE(klq::testing::eventually([&] { return started.load(); }));
  HWND w = FindWindowW(L"BrevantKLQTray", nullptr);
  ASSERT_TRUE(w);
  EXPECT_EQ(w, static_cast<HWND>(t.win));

  // Explorer restarted: the icon is added again.
  PostMessageW(w, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);

  // A second client finds this one's mutex and window, hands over its start as a click, and ends.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Brevant-KLQ-client");
  scratch s;
  HANDLE p = startClient(s.path());
  ASSERT_TRUE(p);
  ASSERT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(p, &code);
  CloseHandle(p);
  CloseHandle(mutex);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(klq::testing::eventually([&] { return clicks > 0; }));
  EXPECT_EQ(clicks, 1);

  PostMessageW(w, WM_CLOSE, 0, 0);
  loop.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(t.added, 2);
}

TEST(Desktop, SystemFacts) {
  EXPECT_TRUE(host::systemName().starts_with("Windows 1")) << host::systemName();
  EXPECT_FALSE(host::computerName().empty());
  EXPECT_FALSE(host::getEnv("LOCALAPPDATA").empty());
}

}  // namespace
}  // namespace klq::app
