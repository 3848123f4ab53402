// klq-client.exe as a whole, as a user on Windows meets it, under wine over the stand-in
// cldapi.dll, against klq-server (client_e2e.sh starts it with alice's account and files, and gives
// wine a browser that signs in with headless Chromium). The client starts with no configuration;
// the test drives its windows by their texts and plays programs and Explorer in the folder.
#include "standin/standin.h"  // before <windows.h>: it declares the platform's records itself

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "card/png.h"
#include "card/shots_win.h"
#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "deskclient/api.h"
#include "net/http.h"
#include "tr/tr.h"

namespace klq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::wstring wide(const std::string& s) {
  std::u16string u = base::ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}
// A path for the hooks (valid while the path lives).
const char16_t* c16(const fs::path& p) { return reinterpret_cast<const char16_t*>(p.c_str()); }

// Waits for the condition, for at most the limit (what the client does takes its own time).
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 120s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    Sleep(100);
  }
  return cond();
}

// The stand-in's hooks, acting on the client's process once attached.
struct hooks {
  HMODULE m = LoadLibraryExW(L"cldapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  template <class Fn>
  Fn get(const char* name) {
    return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
  }
  winsys::standin::AttachFn attach = get<winsys::standin::AttachFn>("StandinAttach");
  winsys::standin::ReadFn read = get<winsys::standin::ReadFn>("StandinRead");
  winsys::standin::DeleteFn remove = get<winsys::standin::DeleteFn>("StandinDelete");
  winsys::standin::RenameFn rename = get<winsys::standin::RenameFn>("StandinRename");
  winsys::standin::PinFn pin = get<winsys::standin::PinFn>("StandinPin");
  winsys::standin::AttributesFn attributes = get<winsys::standin::AttributesFn>("StandinAttributes");
  winsys::standin::BrokenFn broken = get<winsys::standin::BrokenFn>("StandinBroken");
  std::string rulesBroken() {
    std::string s(broken(nullptr, 0), '\0');
    if (!s.empty()) s.resize(std::min<size_t>(s.size(), broken(s.data(), DWORD(s.size()))));
    return s;
  }
};

// The server as alice sees it on the web.
struct server {
  std::string base = env("KLQ_E2E_BASE"), token = env("KLQ_E2E_TOKEN");
  std::shared_ptr<net::Client> http = dc::NewHTTP();
  // The file's content, or nullopt when it is not there.
  std::optional<std::string> get(const std::string& path) {
    auto r = http->Send(base::Context::Background(),
                        {.url = base + "/api/download?path=" + path, .headers = {{"Authorization", "Bearer " + token}}});
    if (!r || r->status != 200) return std::nullopt;
    auto body = net::ReadAll(*r->body);
    return body ? std::optional(*body) : std::nullopt;
  }
};

// A visible top-level window of the process that `which` picks, or null.
HWND windowOf(DWORD pid, const std::function<bool(HWND)>& which) {
  struct want {
    DWORD pid;
    const std::function<bool(HWND)>& which;
    HWND win = nullptr;
  } f{pid, which};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<want*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid != f->pid || !IsWindowVisible(w) || !f->which(w)) return TRUE;
        f->win = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.win;
}
HWND windowOf(DWORD pid, const wchar_t* cls) {
  return windowOf(pid, [cls](HWND w) {
    wchar_t c[64];
    return GetClassNameW(w, c, 64) && std::wstring(c) == cls;
  });
}
// A card found by a child of this text (its button).
HWND cardWith(DWORD pid, const std::wstring& text) {
  return windowOf(pid, [&](HWND w) { return FindWindowExW(w, nullptr, nullptr, text.c_str()) != nullptr; });
}

// Starts klq-client.exe with its own profile and data folders; returns its process.
HANDLE startClient(const fs::path& profile, const fs::path& data) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  fs::path build = fs::path(self).parent_path().parent_path().parent_path();  // tests\e2e\..\..
  std::wstring exe = (build / "src" / "program" / "klq-client.exe").wstring();
  std::wstring block;
  wchar_t* all = GetEnvironmentStringsW();
  for (wchar_t* p = all; *p; p += wcslen(p) + 1)
    if (_wcsnicmp(p, L"LOCALAPPDATA=", 13) != 0 && _wcsnicmp(p, L"USERPROFILE=", 12) != 0) block += std::wstring(p) + L'\0';
  FreeEnvironmentStringsW(all);
  block += L"LOCALAPPDATA=" + data.wstring() + L'\0' + L"USERPROFILE=" + profile.wstring() + L'\0' + L'\0';
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                      nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// The screen around a window, with a margin, for docs/screenshots when KLQ_E2E_SHOTS is set (the
// server's port is in them: every run would change them).
void shoot(HWND w, const char* file) {
  if (env("KLQ_E2E_SHOTS").empty()) return;
  Sleep(300);  // a window paints a moment after it shows: the picture is of what the user sees
  RECT r;
  GetWindowRect(w, &r);
  card::testing::image all = card::testing::capture(GetDesktopWindow()), out;
  int x0 = std::max(0, int(r.left) - 40), y0 = std::max(0, int(r.top) - 40);
  int x1 = std::min(all.w, int(r.right) + 40), y1 = std::min(all.h, int(r.bottom) + 40);
  out.w = x1 - x0;
  out.h = y1 - y0;
  out.rgb.resize(size_t(out.w) * out.h * 3);
  for (int y = 0; y < out.h; y++)
    std::copy_n(all.at(x0, y0 + y), size_t(out.w) * 3, out.at(0, y));
  card::testing::writeFile(card::testing::shotsDir() / file, card::testing::encodePNG(out));
}

bool keyThere(const std::string& key) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

bool placeholder(hooks& h, const fs::path& p) {
  DWORD a = h.attributes(c16(p));
  return a != INVALID_FILE_ATTRIBUTES && (a & winsys::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
}

std::string readAll(const fs::path& p) {
  auto got = base::ReadWholeFile(base::PathToUtf8(p));
  return got ? *got : "<" + got.error().Message() + ">";
}

TEST(Client, FromTheFirstStartToTheFilesOfAUserOnWindows) {
  server srv;
  ASSERT_FALSE(srv.base.empty()) << "client_e2e.sh starts the server and gives its address";
  hooks h;
  ASSERT_TRUE(h.attach && h.read && h.attributes) << "no stand-in cldapi.dll in the system folder";
  ASSERT_TRUE(tr::Set("en"));
  // No configuration: fresh profile and data folders (wine reuses process ids).
  fs::path top = fs::temp_directory_path() / ("klq-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
                                              std::to_string(GetTickCount64()));
  std::error_code ec;
  fs::remove_all(top, ec);
  fs::path profile = top / "profile", data = top / "data";
  fs::create_directories(profile);
  fs::create_directories(data);

  HANDLE client = startClient(profile, data);
  ASSERT_TRUE(client);
  DWORD pid = GetProcessId(client);
  h.attach(pid);
  struct ending {
    HANDLE p;
    ~ending() {
      TerminateProcess(p, 0);
      WaitForSingleObject(p, 10000);
      CloseHandle(p);
    }
  } end{client};

  // The sign-in card, found by its button; the address typed into its field.
  std::wstring go = wide(tr::T("Войти через браузер"));
  HWND card = nullptr;
  ASSERT_TRUE(eventually([&] { return (card = cardWith(pid, go)) != nullptr; }, 60s)) << "no sign-in card";
  HWND field = FindWindowExW(card, nullptr, L"EDIT", nullptr);
  ASSERT_TRUE(field);
  SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide(srv.base).c_str()));
  SendMessageW(FindWindowExW(card, nullptr, nullptr, go.c_str()), BM_CLICK, 0, 0);

  // The browser step (headless Chromium, through wine's browser setting), then the first sync:
  // the server's files as placeholders, real files of their sizes without their content.
  fs::path mine = profile / "KL&Q" / base::PathFromUtf8("Мои файлы");
  ASSERT_TRUE(eventually([&] { return fs::exists(mine / "plan.txt") && fs::exists(mine / "big.bin"); }, 180s))
      << "no first sync";
  EXPECT_EQ(fs::file_size(mine / "plan.txt"), 18u);
  EXPECT_EQ(fs::file_size(mine / "big.bin"), 300000u);
  EXPECT_TRUE(placeholder(h, mine / "plan.txt"));

  // A program opens a file: the platform has the client fetch it, the bytes are the server's.
  ASSERT_EQ(h.read(c16(mine / "plan.txt")), 0u);
  EXPECT_EQ(readAll(mine / "plan.txt"), "Plan for the week\n");
  EXPECT_FALSE(placeholder(h, mine / "plan.txt"));

  // A file written by a Win32 program in the folder goes to the server.
  {
    HANDLE f = CreateFileW((mine / "from-windows.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(f, "written on Windows\n", 19, &n, nullptr));
    CloseHandle(f);
  }
  // The first file of this computer's own: the client asks before it sends such files. Yes.
  HWND box = nullptr;
  ASSERT_TRUE(eventually([&] { return (box = windowOf(pid, L"#32770")) != nullptr; })) << "no question about the new file";
  wchar_t text[1024] = {};
  ASSERT_TRUE(eventually([&] { return GetDlgItemTextW(box, 0xFFFF, text, 1024) > 0; }, 10s));
  EXPECT_NE(std::wstring(text).find(L"from-windows.txt"), std::wstring::npos);
  shoot(box, "windows-question.png");
  PostMessageW(box, WM_COMMAND, IDYES, 0);
  EXPECT_TRUE(eventually([&] { return srv.get("from-windows.txt") == "written on Windows\n"; })) << "not sent";

  // Explorer renames and deletes: the client approves, and the server follows.
  ASSERT_EQ(h.rename(c16(mine / "notes.txt"),
                     c16(mine / "renamed.txt")),
            0u);
  EXPECT_TRUE(eventually([&] { return srv.get("renamed.txt") && !srv.get("notes.txt"); })) << "rename not sent";
  ASSERT_EQ(h.remove(c16(mine / "renamed.txt")), 0u);
  EXPECT_TRUE(eventually([&] { return !srv.get("renamed.txt"); })) << "delete not sent";

  // "Always keep on this device" has the client fetch the file; "Free up space" frees it again.
  ASSERT_EQ(h.pin(c16(mine / "big.bin"), winsys::CF_PIN_STATE_PINNED), 0u);
  EXPECT_TRUE(eventually([&] { return !placeholder(h, mine / "big.bin"); })) << "a pinned file not fetched";
  ASSERT_EQ(h.pin(c16(mine / "big.bin"), winsys::CF_PIN_STATE_UNPINNED), 0u);
  EXPECT_TRUE(eventually([&] { return placeholder(h, mine / "big.bin"); })) << "a freed file kept";

  // What is on disk: the configuration protected by DPAPI (no token in it), the log.
  fs::path own = data / "Brevant" / "KLQ";
  std::string cfg = readAll(own / "config.json");
  EXPECT_EQ(cfg.find(srv.token), std::string::npos);
  EXPECT_NE(cfg.find("alice"), std::string::npos) << cfg;
  std::string log = readAll(own / "client.log");
  EXPECT_NE(log.find("KL&Q client"), std::string::npos) << log;

  // Explorer's entry for the folder.
  const std::string clsid = "Software\\Classes\\CLSID\\{4B1E7A90-2C5D-4E83-9F16-A07C3D58B2E1}";
  EXPECT_TRUE(keyThere(clsid));

  // The tray's menu (the icon's right click); sign-out from it, confirmed on its card.
  HWND tray = nullptr;
  ASSERT_TRUE(eventually([&] {
    tray = FindWindowW(L"BrevantKLQTray", nullptr);
    DWORD owner = 0;
    if (tray) GetWindowThreadProcessId(tray, &owner);
    return owner == pid;
  }, 10s));
  PostMessageW(tray, WM_APP + 1, 0, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(eventually([&] { return (menu = windowOf(pid, L"#32768")) != nullptr; }, 20s)) << "no tray menu";
  shoot(menu, "windows-tray-menu.png");
  // Another process cannot read the menu's items: the keys go up from the end, past "Close the
  // program", "About" and the separator, to "Sign out…".
  for (int i = 0; i < 3; i++) PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  std::wstring out = wide(tr::T("Выйти"));
  ASSERT_TRUE(eventually([&] { return (card = cardWith(pid, out)) != nullptr; }, 30s)) << "no sign-out card";
  SendMessageW(FindWindowExW(card, nullptr, nullptr, out.c_str()), BM_CLICK, 0, 0);
  // The folder is wiped, the registration and Explorer's entry are gone, the token with them.
  EXPECT_TRUE(eventually([&] { return !fs::exists(mine / "plan.txt"); })) << "the folder is not wiped";
  EXPECT_TRUE(eventually([&] { return !keyThere(clsid); })) << "Explorer's entry stays";
  EXPECT_TRUE(eventually([&] { return readAll(own / "config.json").find("alice") == std::string::npos; }))
      << readAll(own / "config.json");

  EXPECT_EQ(h.rulesBroken(), "") << "the platform's rules the client broke";
  TerminateProcess(client, 0);
  WaitForSingleObject(client, 10000);
  fs::remove_all(top, ec);
}

}  // namespace
}  // namespace klq
