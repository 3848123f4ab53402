// Card windows: opening and closing, the window class, the child controls, layout on the screen,
// keyboard and mouse, and the queue of work for the window thread.
#include <windows.h>

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wide.h"
#include "card/paint.h"
#include "card/window.h"

namespace klq::card {

intptr_t cardProc(HWND w, unsigned msg, uintptr_t wp, intptr_t lp);

namespace {

// The queue of window-thread work and the open cards share one lock, held only to append, take
// one action or look up a key.
std::mutex mu;
std::deque<std::function<void()>> work;
std::map<std::string, std::shared_ptr<card>, std::less<>> open;
HWND wake = nullptr;

// Window thread only.
std::map<HWND, std::shared_ptr<card>> byWindow;
const wchar_t* registered = nullptr;
HMODULE module = nullptr;

base::Error lastError(std::string_view what) {
  return base::Errorf("%s: Win32 error %d", what, static_cast<int>(GetLastError()));
}

HMODULE self() {
  if (!module) GetModuleHandleExW(0, nullptr, &module);
  return module;
}

// The card window class, registered once; a failure is tried again next time.
base::Result<const wchar_t*> cardClass() {
  if (registered) return registered;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;  // 80 on 64-bit Windows
  wc.lpfnWndProc = cardProc;
  wc.hInstance = self();
  wc.hIcon = appIcon(32);
  wc.hIconSm = appIcon(16);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"BrevantKLQCard";
  if (!RegisterClassExW(&wc)) return base::Fail(lastError("RegisterClassExW"));
  registered = wc.lpszClassName;
  return registered;
}

LRESULT CALLBACK wakeProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunLeftWork) {
    runLeftWork();
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

void spawn(std::function<void()> fn) {
  if (fn) std::thread(std::move(fn)).detach();
}

}  // namespace

// --- the window thread ---

void setWakeWindow(HWND w) {
  bool waiting;
  {
    std::lock_guard lock(mu);
    wake = w;
    waiting = !work.empty();
  }
  if (w && waiting) PostMessageW(w, kRunLeftWork, 0, 0);
}

void onWindowThread(std::function<void()> action) {
  HWND w;
  {
    std::lock_guard lock(mu);
    work.push_back(std::move(action));
    w = wake;
  }
  if (w) PostMessageW(w, kRunLeftWork, 0, 0);
}

void runLeftWork() {
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard lock(mu);
      if (work.empty()) return;
      action = std::move(work.front());
      work.pop_front();
    }
    action();
  }
}

bool forCard(MSG* msg) {
  std::vector<HWND> wins;
  for (auto& [w, c] : byWindow) wins.push_back(w);
  for (HWND w : wins)
    if (IsDialogMessageW(w, msg)) return true;
  return false;
}

base::Result<HWND> makeWakeWindow() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wakeProc;
  wc.hInstance = self();
  wc.lpszClassName = L"BrevantKLQCardWork";
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return base::Fail(lastError("RegisterClassExW"));
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self(), nullptr);
  if (!w) return base::Fail(lastError("CreateWindowExW"));
  setWakeWindow(w);
  return w;
}

// --- opening cards ---

card::card(std::string key, std::string title, std::function<void()> closed)
    : key(std::move(key)), title(std::move(title)), closed(std::move(closed)) {}

card::~card() { dropFonts(); }

std::pair<std::shared_ptr<card>, bool> openCard(std::string key, std::string title, view v,
                                                std::function<void()> closed) {
  std::shared_ptr<card> c;
  bool created = false;
  {
    std::lock_guard lock(mu);
    auto it = open.find(key);
    if (it != open.end()) {
      c = it->second;
    } else {
      c = std::make_shared<card>(key, std::move(title), std::move(closed));
      open.emplace(std::move(key), c);
      created = true;
    }
  }
  if (!created) {
    c->raise();
    return {c, false};
  }
  onWindowThread([c, v = std::move(v)]() mutable { c->create(std::move(v)); });
  return {c, true};
}

std::shared_ptr<card> findCard(std::string_view key) {
  std::lock_guard lock(mu);
  auto it = open.find(key);
  return it == open.end() ? nullptr : it->second;
}

void card::show(view next) {
  onWindowThread([c = shared_from_this(), next = std::move(next)]() mutable {
    if (c->win) c->fill(std::move(next));
  });
}

void card::retitle(std::string t) {
  onWindowThread([c = shared_from_this(), t = std::move(t)] {
    c->title = t;
    if (c->win) SetWindowTextW(c->win, base::Wide(t).c_str());
  });
}

void card::raise() {
  onWindowThread([c = shared_from_this()] {
    if (!c->win) return;
    ShowWindow(c->win, SW_RESTORE);
    SetForegroundWindow(c->win);
  });
}

void card::close() {
  onWindowThread([c = shared_from_this()] {
    if (c->win) DestroyWindow(c->win);
  });
}

// --- the window thread's operations ---

void card::create(view first) {
  startDrawing();
  auto cls = cardClass();
  HWND w = nullptr;
  if (cls) {
    w = CreateWindowExW(WS_EX_CONTROLPARENT, *cls, base::Wide(title).c_str(),
                        WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 10, 10, nullptr, nullptr,
                        self(), nullptr);
  }
  if (!w) {
    base::Logf("window: %v", cls ? lastError("CreateWindowExW") : cls.error());
    gone();
    return;
  }
  win = w;
  byWindow[w] = shared_from_this();
  fill(std::move(first));
  ShowWindow(w, SW_SHOWNORMAL);
  SetForegroundWindow(w);
  focusFirst();
}

void card::fill(view next) {
  heat(nullptr);
  for (part& p : v.parts)
    if (p.win) DestroyWindow(static_cast<HWND>(p.win));
  const bool replacing = !v.parts.empty();
  v = std::move(next);
  refresh();
  for (size_t i = 0; i < v.parts.size(); i++) {
    part& p = v.parts[i];
    const wchar_t* cls = nullptr;
    DWORD style = 0;
    std::string text;
    if (p.kind == partKind::field) {
      cls = L"EDIT";
      style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
      text = p.value;
    } else if (button(p.kind)) {
      cls = L"BUTTON";
      style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;
      text = p.text;
    } else {
      continue;
    }
    p.win = CreateWindowExW(0, cls, base::Wide(text).c_str(), style, 0, 0, 1, 1, win,
                            reinterpret_cast<HMENU>(static_cast<uintptr_t>(i + 100)), self(), nullptr);
    if (!p.win) base::Logf("window: %v", lastError("CreateWindowExW"));
  }
  layout();
  if (replacing) focusFirst();
}

int card::currentDpi() const {
  if (int forced = forcedDpi.load()) return forced;
  const UINT d = win ? GetDpiForWindow(win) : 0;
  return d ? static_cast<int>(d) : 96;
}

void card::dropFonts() {
  for (auto& [k, f] : fonts) DeleteObject(f);
  fonts.clear();
}

void card::refresh() {
  const int d = currentDpi();
  if (d != dpi) {
    dropFonts();
    dpi = d;
  }
  pal = darkApps() ? kDark : kLight;
  if (brush) DeleteObject(brush);
  if (ground) DeleteObject(ground);
  brush = CreateSolidBrush(gdi(pal.field));
  ground = CreateSolidBrush(gdi(pal.back));
  // The caption follows the theme where the system offers it.
  using setAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  static setAttribute set = [] {
    HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return dwm ? reinterpret_cast<setAttribute>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")))
               : nullptr;
  }();
  if (set && win) {
    const BOOL dark = pal.dark();
    set(win, 20, &dark, sizeof dark);  // DWMWA_USE_IMMERSIVE_DARK_MODE
  }
}

int32_t card::measure(HDC dc, partKind kind, const std::string& text, int32_t width) {
  HGDIOBJ old = SelectObject(dc, font(kind));
  rect r{0, 0, width, 0};
  drawText(dc, text, r, DT_CALCRECT_ | DT_WORDBREAK_);
  SelectObject(dc, old);
  return r.B;
}

void card::layout() {
  HDC dc = GetDC(win);
  const laidOut out = ::klq::card::layout(
      v.parts, dpi, [&](partKind k, const std::string& text, int32_t width) { return measure(dc, k, text, width); });
  ReleaseDC(win, dc);
  for (size_t i = 0; i < v.parts.size(); i++) {
    const part& p = v.parts[i];
    if (!p.win) continue;
    const rect& r = out.controls[i];
    SendMessageW(static_cast<HWND>(p.win), WM_SETFONT, reinterpret_cast<WPARAM>(font(p.kind)), TRUE);
    SetWindowPos(static_cast<HWND>(p.win), nullptr, r.L, r.T, r.w(), r.h(), SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The frame is the system's, drawn for the window's own DPI: the card's, unless a test forces one.
  RECT wr{0, 0, out.width, out.height};
  const UINT frame = GetDpiForWindow(win);
  AdjustWindowRectExForDpi(&wr, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, FALSE, 0, frame ? frame : dpi);
  const int32_t w = wr.right - wr.left, h = wr.bottom - wr.top;
  if (placedOnce) {
    SetWindowPos(win, nullptr, 0, 0, w, h, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
  } else {
    placedOnce = true;
    POINT pt{};
    GetCursorPos(&pt);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), &mi);
    const point at = place(w, h, {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom});
    SetWindowPos(win, nullptr, at.x, at.y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    // Placed on a monitor with another DPI: lay out for that one and centre there.
    if (const int now = currentDpi(); now != dpi) {
      refresh();
      placedOnce = false;
      layout();
      return;
    }
  }
  InvalidateRect(win, nullptr, TRUE);
}

void card::focusFirst() {
  const int i = ::klq::card::focusFirst(v.parts);
  if (i < 0) return;
  HWND ctl = static_cast<HWND>(v.parts[static_cast<size_t>(i)].win);
  if (v.parts[static_cast<size_t>(i)].kind == partKind::field) SendMessageW(ctl, EM_SETSEL, 0, -1);
  SetFocus(ctl);
}

std::string card::fieldText() {
  for (const part& p : v.parts) {
    if (p.kind != partKind::field || !p.win) continue;
    wchar_t buf[512];
    const int n = GetWindowTextW(static_cast<HWND>(p.win), buf, 512);
    return base::ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n > 0 ? n : 0));
  }
  return "";
}

void card::press(int index) {
  if (!pressable(v.parts, index)) return;
  spawn([run = v.parts[static_cast<size_t>(index)].run, text = fieldText()] { run(text); });
}

void card::gone() {
  if (dead) return;
  dead = true;
  auto keep = shared_from_this();  // the maps below may hold the last references
  if (win) byWindow.erase(win);
  win = nullptr;
  for (part& p : v.parts) p.win = nullptr;  // destroyed with their parent
  hot = nullptr;
  dropFonts();
  if (brush) DeleteObject(brush);
  if (ground) DeleteObject(ground);
  brush = ground = nullptr;
  {
    std::lock_guard lock(mu);
    if (auto it = open.find(key); it != open.end() && it->second == keep) open.erase(it);
  }
  spawn(closed);
}

std::pair<intptr_t, bool> card::message(unsigned msg, uintptr_t wp, intptr_t lp) {
  switch (msg) {
    case WM_DESTROY:
      gone();
      return {0, true};
    case WM_SETFOCUS:
      focusFirst();
      return {0, true};
    case WM_PAINT:
      paint();
      return {0, true};
    case WM_ERASEBKGND:
      return {1, true};  // painting covers the whole client area
    case WM_SETTINGCHANGE:
      if (darkApps() != pal.dark()) {
        refresh();
        layout();
        for (const part& p : v.parts)
          if (p.win) InvalidateRect(static_cast<HWND>(p.win), nullptr, TRUE);
      }
      return {0, false};
    case WM_SETCURSOR:
      for (const part& p : v.parts) {
        if (!button(p.kind) || !p.win || p.win != reinterpret_cast<void*>(wp)) continue;
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        if (hot != static_cast<HWND>(p.win)) {
          heat(static_cast<HWND>(p.win));
          SetTimer(win, 1, 60, nullptr);
        }
        return {1, true};
      }
      return {0, false};
    case WM_DRAWITEM:
      paintButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
      return {1, true};
    case WM_COMMAND: {
      const int id = LOWORD(wp), code = HIWORD(wp);
      if (id == IDCANCEL) {
        if (v.escape)
          spawn(v.escape);
        else
          DestroyWindow(win);
      } else if (id == IDOK) {
        HWND focus = GetFocus();
        int focused = -1;
        for (size_t i = 0; i < v.parts.size(); i++)
          if (v.parts[i].win && v.parts[i].win == focus) focused = static_cast<int>(i);
        press(enterTarget(v.parts, focused));
      } else if (id >= 100) {
        if (code == BN_CLICKED && lp) press(id - 100);
        if (code == EN_SETFOCUS || code == EN_KILLFOCUS) InvalidateRect(win, nullptr, FALSE);
      }
      return {0, true};
    }
    case WM_TIMER: {
      POINT pt{};
      GetCursorPos(&pt);
      if (WindowFromPoint(pt) != hot) {
        KillTimer(win, 1);
        heat(nullptr);
      }
      return {0, true};
    }
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, gdi(pal.text));
      SetBkColor(dc, gdi(pal.field));
      return {reinterpret_cast<intptr_t>(brush), true};
    }
    case WM_CTLCOLORBTN:
      return {reinterpret_cast<intptr_t>(ground), true};
    case WM_LBUTTONDOWN: {
      const int32_t x = static_cast<int16_t>(LOWORD(lp)), y = static_cast<int16_t>(HIWORD(lp));
      for (const part& p : v.parts)
        if (p.kind == partKind::field && p.win && x >= p.at.L && x < p.at.R && y >= p.at.T && y < p.at.B)
          SetFocus(static_cast<HWND>(p.win));
      return {0, false};
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(win, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      refresh();
      layout();
      return {0, true};
    }
    default:
      return {0, false};
  }
}

intptr_t cardProc(HWND w, unsigned msg, uintptr_t wp, intptr_t lp) {
  std::shared_ptr<card> c;
  if (auto it = byWindow.find(w); it != byWindow.end()) c = it->second;  // kept alive while it handles
  if (c) {
    auto [result, handled] = c->message(msg, wp, lp);
    if (handled) return result;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace klq::card
