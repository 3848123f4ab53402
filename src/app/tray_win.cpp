#include <windows.h>
#include <shellapi.h>

#include <thread>

#include "app/status.h"
#include "app/tray.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wide.h"
#include "card/window.h"
#include "host/winerror.h"
#include "tr/tr.h"

namespace klq::app {

namespace {

constexpr UINT kCallback = WM_APP + 1;
constexpr UINT kChanged = WM_APP + 2;
constexpr UINT kWork = WM_APP + 3;

std::atomic<tray*> current{nullptr};  // set by runTray before any other thread may look

void spawn(std::function<void()> f) {
  if (f) std::thread(std::move(f)).detach();
}

char16_t* u16(wchar_t* p) { return reinterpret_cast<char16_t*>(p); }

void show(tray& t, DWORD op) {
  if (t.hidden) return;
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = static_cast<HWND>(t.win);
  d.uID = 1;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = kCallback;
  d.hIcon = static_cast<HICON>(t.icon);
  copyText(u16(d.szTip), std::size(d.szTip), base::ToUtf16("KL&Q — " + status().line()));
  if (std::string notice = status().take(); !notice.empty()) {
    d.uFlags |= NIF_INFO;
    copyText(u16(d.szInfo), std::size(d.szInfo), base::ToUtf16(notice));
    copyText(u16(d.szInfoTitle), std::size(d.szInfoTitle), u"KL&Q");
    d.dwInfoFlags = NIIF_NONE;
  }
  if (op == NIM_ADD) t.added++;
  Shell_NotifyIconW(op, &d);
}

void build(HMENU m, const std::vector<menuItem>& items, std::vector<const menuItem*>& flat) {
  for (const menuItem& it : items) {
    if (it.text.empty()) {
      AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (it.disabled ? MF_GRAYED : 0) | (it.checked ? MF_CHECKED : 0);
    const std::wstring text = base::Wide(menuText(it.text));
    if (!it.sub.empty()) {
      HMENU sub = CreatePopupMenu();
      build(sub, it.sub, flat);
      AppendMenuW(m, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
      continue;
    }
    flat.push_back(&it);
    AppendMenuW(m, flags, flat.size(), text.c_str());
  }
}

void popup(tray& t) {
  const std::vector<menuItem> items = t.menu ? t.menu() : std::vector<menuItem>{};
  HMENU m = CreatePopupMenu();
  std::vector<const menuItem*> flat;
  build(m, items, flat);
  POINT p{};
  GetCursorPos(&p);
  HWND w = static_cast<HWND>(t.win);
  SetForegroundWindow(w);
  UINT flags = TPM_RIGHTBUTTON | TPM_RETURNCMD | (tr::RTL() ? TPM_LAYOUTRTL : 0);
  const int id = int(TrackPopupMenu(m, flags, p.x, p.y, 0, w, nullptr));
  PostMessageW(w, WM_NULL, 0, 0);
  if (id > 0 && size_t(id) <= flat.size() && flat[size_t(id) - 1]->run) spawn(flat[size_t(id) - 1]->run);
  DestroyMenu(m);
}

HICON loadIcon() {
  const std::string_view ico = appIcon();
  auto img = firstImage(ico);
  if (!img) return nullptr;
  HICON h = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + img->offset)),
                                     DWORD(img->size), TRUE, 0x00030000, 0, 0, 0);
  if (!h) base::Logf("tray icon: %v", host::lastError());
  return h;
}

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  tray* t = current;
  if (!t) return DefWindowProcW(w, msg, wp, lp);
  if (msg == kCallback) {
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP: spawn(t->click); break;
      case WM_RBUTTONUP: popup(*t); break;
    }
    return 0;
  }
  if (msg == kWork) {
    card::runLeftWork();
    return 0;
  }
  if (msg == kChanged) {
    show(*t, NIM_MODIFY);
    return 0;
  }
  if (t->again && msg == t->again) {
    show(*t, NIM_ADD);
    return 0;
  }
  if (t->bye && msg == t->bye) {
    spawn(t->uninstall);
    return 0;
  }
  if (msg == WM_CLOSE || (msg == WM_ENDSESSION && wp)) {
    show(*t, NIM_DELETE);
    PostQuitMessage(0);
    return 0;
  }
  if (msg == WM_DESTROY) return 0;
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

base::Error runTray(tray& t, const std::function<void()>& started) {
  current = &t;
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(0, nullptr, &module)) return host::lastError();
  const std::wstring cls = base::Wide(t.cls.empty() ? "BrevantKLQTray" : t.cls);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = module;
  wc.lpszClassName = cls.c_str();
  if (!RegisterClassExW(&wc)) return host::lastError();
  HWND w = CreateWindowExW(0, cls.c_str(), cls.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (!w) return host::lastError();
  t.win = w;
  t.icon = loadIcon();
  t.again = RegisterWindowMessageW(L"TaskbarCreated");
  t.bye = RegisterWindowMessageW(L"BrevantKLQUninstall");
  status().setWindow([w] { PostMessageW(w, kChanged, 0, 0); });
  card::setWakeWindow(w);
  show(t, NIM_ADD);
  if (started) started();
  MSG msg;
  for (;;) {
    const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r == 0) break;
    if (r == -1) {
      base::Error err = host::lastError();
      status().setWindow(nullptr);
      return err;
    }
    if (card::forCard(&msg)) continue;  // the cards' keyboard navigation
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The window stays; only its messages stop being read.
  status().setWindow(nullptr);
  return {};
}

void quitTray() {
  if (tray* t = current; t && t->win) PostMessageW(static_cast<HWND>(t->win), WM_CLOSE, 0, 0);
}

void callRunning() {
  HWND w = FindWindowW(L"BrevantKLQTray", nullptr);
  if (!w) return;
  DWORD pid = 0;
  if (GetWindowThreadProcessId(w, &pid) && pid) AllowSetForegroundWindow(pid);
  PostMessageW(w, kCallback, 0, WM_LBUTTONUP);
}

}  // namespace klq::app
