// No library planted beside the program (the setup file in the Downloads folder) or in its working
// folder is ever loaded: not the static imports at start, not dwmapi.dll when a card opens, not the
// delay-loaded libraries at their first use.
//
// Under wine the loader prefers its own libraries; the planted names are set to "native first",
// so that, as on Windows, a file of that name beside the program would be taken.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <nspapi.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/fixture.h"
#include "host/system_win.h"
#include "app/windows_win.h"
#include "base/text.h"

namespace klq::app {
namespace {

namespace fs = std::filesystem;
using test::scratch;

// The libraries the client uses that are not KnownDLLs, each one planted.
const std::vector<std::wstring> kPlanted = {L"winhttp", L"bcrypt", L"crypt32", L"mswsock", L"dwmapi"};

std::wstring self() {
  wchar_t p[MAX_PATH];
  GetModuleFileNameW(nullptr, p, MAX_PATH);
  return p;
}

// A folder with a planted copy of each library, the program to run in it, and the markers of
// what was loaded.
struct downloads {
  explicit downloads(const fs::path& program, const std::wstring& as) {
    exe = s.dir / as;
    fs::copy_file(program, exe);
    const fs::path planted = fs::path(self()).parent_path() / "klq_planted.dll";
    for (const auto& n : kPlanted) fs::copy_file(planted, s.dir / (n + L".dll"));
  }
  std::vector<std::string> loaded() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(s.dir))
      if (e.path().extension() == ".loaded") out.push_back(base::PathToUtf8(e.path().filename()));
    return out;
  }
  // Starts the program with this folder as its working folder.
  HANDLE start(const std::wstring& args, const std::wstring& extraEnv = L"") const {
    std::wstring overrides = L"WINEDLLOVERRIDES=mscoree,mshtml=;";
    for (size_t i = 0; i < kPlanted.size(); i++) overrides += (i ? L"," : L"") + kPlanted[i];
    overrides += L"=n,b";
    std::wstring env;
    wchar_t* all = GetEnvironmentStringsW();
    for (wchar_t* p = all; *p; p += wcslen(p) + 1)
      if (_wcsnicmp(p, L"WINEDLLOVERRIDES=", 17) != 0) env += std::wstring(p) + L'\0';
    FreeEnvironmentStringsW(all);
    env += overrides + L'\0';
    if (!extraEnv.empty()) env += extraEnv + L'\0';
    env += L'\0';
    std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                        s.dir.wstring().c_str(), &si, &pi))
      return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }
  scratch s;
  fs::path exe;
};

TEST(DllSearch, TheSetupFileInDownloadsLoadsNothingPlantedBesideIt) {
  downloads d(KLQ_SETUP_FILE, L"KLQ-Setup-0.4.0.exe");
  HANDLE p = d.start(L"");
  ASSERT_TRUE(p);
  HWND card = test::windowOf(p, L"BrevantKLQCard", true);
  ASSERT_TRUE(card) << "the setup card did not open";
  PostMessageW(card, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(p, 30000) != WAIT_OBJECT_0) TerminateProcess(p, 1);
  CloseHandle(p);
  EXPECT_EQ(d.loaded(), std::vector<std::string>{});
}

TEST(DllSearch, LibrariesLoadedLaterComeFromTheSystemFolder) {
  // This program links those libraries as the client does; a copy of it runs in the planted folder.
  downloads d(self(), L"child.exe");
  HANDLE p = d.start(L"--gtest_filter=DllSearch.ChildUsesEveryLibrary", L"KLQ_DLL_CHILD=1");
  ASSERT_TRUE(p);
  ASSERT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(p, &code);
  CloseHandle(p);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(d.loaded(), std::vector<std::string>{});
}

// Run by the test above, in the planted folder.
TEST(DllSearch, ChildUsesEveryLibrary) {
  if (!GetEnvironmentVariableW(L"KLQ_DLL_CHILD", nullptr, 0)) GTEST_SKIP() << "runs as the child of the test above";
  host::systemFolderDllsOnly();
  // A call into each library loads it; what the calls answer does not matter here.
  (void)WinHttpCheckPlatform();
  unsigned char buf[16];
  (void)BCryptGenRandom(nullptr, buf, sizeof buf, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  DWORD len = 0;
  (void)CryptBinaryToStringA(buf, sizeof buf, CRYPT_STRING_BASE64, nullptr, &len);
  DWORD size = 0;
  (void)EnumProtocolsW(nullptr, nullptr, &size);
  HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
  wchar_t sys[MAX_PATH];
  GetSystemDirectoryW(sys, MAX_PATH);
  for (const auto& n : kPlanted) {
    HMODULE m = GetModuleHandleW((n + L".dll").c_str());
    ASSERT_TRUE(m) << base::ToUtf8(std::u16string(n.begin(), n.end())) << " is not loaded";
    wchar_t at[MAX_PATH];
    GetModuleFileNameW(m, at, MAX_PATH);
    EXPECT_EQ(_wcsnicmp(at, sys, wcslen(sys)), 0) << base::ToUtf8(std::u16string(at, at + wcslen(at)));
  }
  if (dwm) FreeLibrary(dwm);
}

}  // namespace
}  // namespace klq::app
