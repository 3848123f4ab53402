// Card windows under Windows (wine and Xvfb in the test run): opening, replacing and closing
// cards, the layout with the real fonts at 96, 144 and 192 DPI and the placement in the work
// area, keyboard handling, the theme, and screenshots of every view compared with the committed
// ones in docs/screenshots.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/queue.h"
#include "card/png.h"
#include "card/shots_win.h"
#include "card/views.h"
#include "card/window.h"
#include "support/eventually.h"
#include "tr/tr.h"

namespace klq::card {

// The declared seam into a card's window-thread state.
struct cardSeam {
  static HWND win(card& c) { return c.win; }
  static int dpi(card& c) { return c.dpi; }
  static const view& shown(card& c) { return c.v; }
  static palette pal(card& c) { return c.pal; }
  static HFONT font(card& c, partKind k) { return c.font(k); }
  static void forceDpi(int dpi) { card::forcedDpi = dpi; }
  static std::string fieldText(card& c) { return c.fieldText(); }
  static HWND hot(card& c) { return c.hot; }
};

namespace {

using namespace std::chrono_literals;
using namespace testing;


windowThread* wt = nullptr;

// Waits for a signal from another thread.
bool waitFor(base::Signal& s, std::chrono::milliseconds d = 5s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  const bool got = !s.Wait(ctx);
  cancel();
  return got;
}


class Cards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Under wine without a window manager, windows get the caption Windows would draw.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
      HKEY k;
      if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                          nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(k, L"Decorated", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"N"), 4);
        RegCloseKey(k);
      }
    }
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    wt = new windowThread;
  }
  static void TearDownTestSuite() {
    delete wt;
    wt = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(wt->ok());
    ASSERT_TRUE(tr::Set("en"));
    setDark(false);
    cardSeam::forceDpi(0);
  }
  void TearDown() override {
    for (auto& c : opened_) c->close();
    wt->run([] {});
    cardSeam::forceDpi(0);
    setDark(false);
    tr::Set("ru");
  }
  // Opens a card and waits until its window exists.
  std::shared_ptr<card> openShown(const std::string& key, view v, std::function<void()> closed = {}) {
    auto [c, created] = openCard(key, "KL&Q", std::move(v), std::move(closed));
    EXPECT_TRUE(created);
    opened_.push_back(c);
    wt->run([] {});
    return c;
  }
  std::vector<std::shared_ptr<card>> opened_;
};

TEST_F(Cards, OpenRaiseCloseAndOpenAgain) {
  base::Signal closedOnce, closedAgain;
  auto c = openShown("t", aboutView("0.4.0", "Windows", "", "", [] {}), [&] { closedOnce.Notify(); });
  HWND w = wt->run([&] { return cardSeam::win(*c); });
  ASSERT_TRUE(w);
  wchar_t cls[64];
  GetClassNameW(w, cls, 64);
  EXPECT_EQ(std::wstring(cls), L"BrevantKLQCard");
  EXPECT_EQ(findCard("t"), c);

  // The same key only raises the open card: its view stays, the new closing action is not kept.
  auto [again, created] = openCard("t", "other", leavingView(), [&] { closedAgain.Notify(); });
  EXPECT_FALSE(created);
  EXPECT_EQ(again, c);
  EXPECT_EQ(wt->run([&] { return cardSeam::shown(*c).parts.size(); }), 6u);

  // A closing action that opens the same key gets a new window.
  c->close();
  ASSERT_TRUE(waitFor(closedOnce));
  EXPECT_FALSE(closedAgain.TryWait());
  EXPECT_EQ(findCard("t"), nullptr);
  wt->run([] {});  // closed starts while the window is being destroyed
  EXPECT_FALSE(IsWindow(w));
  c->show(leavingView());  // a card that is gone ignores work
  c->raise();
  auto fresh = openShown("t", leavingView());
  EXPECT_NE(fresh, c);
  EXPECT_TRUE(wt->run([&] { return IsWindow(cardSeam::win(*fresh)) != 0; }));
}

// The real fonts at each DPI: the client area, the parts' controls, the font heights, and the
// window centred at two fifths of the monitor's work area. (Wine keeps the work area the whole
// screen; the placement beside a taskbar is a table of the portable test.)
TEST_F(Cards, LayoutAtEachDpi) {
  auto send = [](auto&, auto&) {};
  auto none = [] {};
  const std::pair<const char*, view> views[] = {
      {"ask", askView("https://files.example.org", "", "", send)},
      {"ask with a problem", askView("f", "", tr::T("Сервер не отвечает. Проверьте адрес и подключение к сети."), send)},
      {"waiting", waitView("Подключаюсь…", "Проверяю, отвечает ли сервер.", "https://f.example", send, false)},
      {"confirming", waitView("Подтвердите вход в браузере",
                              "Страница сервера уже открыта. Войдите на ней и нажмите «Подключить».", "f", send, true)},
      {"welcome", welcomeView("anna", "https://f.example", none, none)},
      {"leave", leaveView("anna", "https://f.example", leaveWarning(true, 3), none, none)},
      {"leaving", leavingView()},
      {"about", aboutView("0.4.0", "Windows 11 Pro", "https://f.example", "anna", none)},
  };
  const int32_t fixed[] = {0, 72, 0, 0, 0, 0, 0, 38, 26, 40, 40, 40, 28};
  for (int dpi : {96, 144, 192}) {
    cardSeam::forceDpi(dpi);
    // A new window is placed on the screen; the next views replace its view in place.
    auto c = openShown("layout", views[0].second);
    wt->run([&] {
      RECT wr;
      GetWindowRect(cardSeam::win(*c), &wr);
      POINT pt;
      GetCursorPos(&pt);
      MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      GetMonitorInfoW(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), &mi);
      const point want = place(wr.right - wr.left, wr.bottom - wr.top,
                               {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom});
      EXPECT_EQ((point{wr.left, wr.top}), want) << "at " << dpi;
    });
    for (auto [name, v] : views) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(dpi));
      c->show(v);
      wt->run([&] {
        HWND w = cardSeam::win(*c);
        ASSERT_TRUE(w);
        EXPECT_EQ(cardSeam::dpi(*c), dpi);
        const view& s = cardSeam::shown(*c);
        RECT client;
        GetClientRect(w, &client);
        EXPECT_EQ(client.right, px(400, dpi));
        EXPECT_EQ(client.bottom, s.parts.back().at.B + px(26, dpi));
        int32_t y = px(32, dpi);
        for (const part& p : s.parts) {
          EXPECT_EQ(p.at.T, y + px(p.gap, dpi));
          if (measured(p.kind))
            EXPECT_GE(p.at.h(), -fontHeight(p.kind, dpi)) << "at least one line of " << p.text;
          else
            EXPECT_EQ(p.at.h(), px(fixed[int(p.kind)], dpi));
          y = p.at.B;
          if (!p.win) continue;
          RECT r;
          GetWindowRect(static_cast<HWND>(p.win), &r);
          MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
          if (button(p.kind)) {
            EXPECT_EQ((rect{r.left, r.top, r.right, r.bottom}), p.at);
          } else {
            EXPECT_EQ(r.left, p.at.L + px(10, dpi));
            EXPECT_EQ(r.right, p.at.R - px(10, dpi));
            EXPECT_NEAR((r.top + r.bottom) / 2.0, (p.at.T + p.at.B) / 2.0, 1.0) << "centred in its frame";
          }
        }
        for (partKind k : {partKind::title, partKind::text, partKind::note, partKind::label, partKind::accent}) {
          LOGFONTW lf{};
          GetObjectW(cardSeam::font(*c, k), sizeof lf, &lf);
          EXPECT_EQ(lf.lfHeight, fontHeight(k, dpi));
          EXPECT_EQ(lf.lfWeight, fontFor(k).weight);
          EXPECT_EQ(std::wstring(lf.lfFaceName), L"Segoe UI");
        }
      });
    }
    c->close();
    wt->run([] {});
  }
}

TEST_F(Cards, ReplacingTheViewKeepsThePositionAndMovesTheFocus) {
  base::Signal sent;
  auto c = openShown("r", leaveView("anna", "https://f", "", [] {}, [] {}));
  RECT before = wt->run([&] {
    RECT r;
    GetWindowRect(cardSeam::win(*c), &r);
    return r;
  });
  c->show(askView("https://f.example", "", "", [&](auto&, auto&) { sent.Notify(); }));
  wt->run([&] {
    RECT r;
    GetWindowRect(cardSeam::win(*c), &r);
    EXPECT_EQ(r.left, before.left);
    EXPECT_EQ(r.top, before.top);
    EXPECT_NE(r.bottom, before.bottom) << "resized for the new view";
    const view& s = cardSeam::shown(*c);
    EXPECT_EQ(GetFocus(), static_cast<HWND>(s.parts[4].win)) << "the field has the focus";
  });
}

// Enter, Esc and the field, through the loop's dialog keyboard handling.
TEST_F(Cards, Keyboard) {
  base::Queue<std::string> pressed(8);
  auto go = [&](const std::string& what, const std::string& base) { (void)pressed.TrySend(what + " " + base); };
  auto c = openShown("k", askView("", "", "", go));
  // The key goes to target (or what has the focus) in a window made the foreground one first:
  // another program's window (the tests beside this one) may have taken the activation, and with
  // it this thread's focus.
  auto key = [&](int vk, card& top, void* target) {
    wt->run([&] {
      SetForegroundWindow(cardSeam::win(top));
      if (target) SetFocus(static_cast<HWND>(target));
      HWND to = GetFocus() ? GetFocus() : cardSeam::win(top);
      PostMessageW(to, WM_KEYDOWN, vk, 0);
      PostMessageW(to, WM_KEYUP, vk, 0xC0000000);
    });
    wt->run([] {});
  };
  auto next = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto v = pressed.Recv(ctx);
    cancel();
    return v ? *v : std::string("nothing");
  };
  wt->run([&] { SetWindowTextW(static_cast<HWND>(cardSeam::shown(*c).parts[4].win), L"files.example.org"); });
  key(VK_RETURN, *c, wt->run([&] { return cardSeam::shown(*c).parts[4].win; }));
  EXPECT_EQ(next(), "go files.example.org") << "Enter in the field presses the accent button";

  const std::wstring longText(600, L'x');
  wt->run([&] {
    SetWindowTextW(static_cast<HWND>(cardSeam::shown(*c).parts[4].win), longText.c_str());
    EXPECT_EQ(cardSeam::fieldText(*c), std::string(511, 'x'));
  });

  c->show(waitView("Подключаюсь…", "Проверяю, отвечает ли сервер.", "https://f.example", go, true));
  void* plain = wt->run([&] { return cardSeam::shown(*c).parts[5].win; });
  key(VK_RETURN, *c, plain);
  EXPECT_EQ(next(), "cancel ") << "Enter on the plain button presses it";
  key(VK_ESCAPE, *c, plain);
  EXPECT_EQ(next(), "cancel ") << "Esc runs the view's escape action";
  EXPECT_TRUE(wt->run([&] { return IsWindow(cardSeam::win(*c)) != 0; })) << "and the window stays";

  base::Signal closed;
  auto about = openShown("k2", aboutView("0.4.0", "Windows", "", "", [] {}), [&] { closed.Notify(); });
  key(VK_ESCAPE, *about, nullptr);
  EXPECT_TRUE(waitFor(closed)) << "Esc without an escape action closes the window";

  // Nothing to focus: only a danger button.
  view danger;
  danger.parts.push_back({.kind = partKind::danger, .text = "x", .run = [](const std::string&) {}});
  auto d = openShown("k3", danger);
  wt->run([&] { EXPECT_NE(GetFocus(), static_cast<HWND>(cardSeam::shown(*d).parts[0].win)); });
}

// --- screenshots ---


// A new DPI suggested by the system: the window takes the suggested rectangle and is laid out anew.
TEST_F(Cards, MovedToAMonitorWithAnotherDpi) {
  cardSeam::forceDpi(96);
  auto c = openShown("dpi", aboutView("0.4.0", "Windows", "", "", [] {}));
  cardSeam::forceDpi(144);
  wt->run([&] {
    HWND w = cardSeam::win(*c);
    RECT suggested{100, 80, 100 + 616, 80 + 500};
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT r, client;
    GetWindowRect(w, &r);
    GetClientRect(w, &client);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 80);
    EXPECT_EQ(cardSeam::dpi(*c), 144);
    EXPECT_EQ(client.right, 600);
    LOGFONTW lf{};
    GetObjectW(cardSeam::font(*c, partKind::title), sizeof lf, &lf);
    EXPECT_EQ(lf.lfHeight, -31);
  });
}

// The pointer over a button lights it; once it leaves, the 60 ms check puts it out.
TEST_F(Cards, HoverLightsAButton) {
  auto c = openShown("hover", waitView("Подключаюсь…", "Проверяю, отвечает ли сервер.", "f", [](auto&, auto&) {}, true));
  HWND button = wt->run([&] { return static_cast<HWND>(cardSeam::shown(*c).parts[4].win); });
  RECT r;
  GetWindowRect(button, &r);
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  if (!klq::testing::eventually([&] { return wt->run([&] { return cardSeam::hot(*c) == button; }); }))
    GTEST_SKIP() << "the pointer cannot be moved on this display";
  SetCursorPos(2, 2);
  EXPECT_TRUE(klq::testing::eventually([&] { return wt->run([&] { return cardSeam::hot(*c) == nullptr; }); }));
}

// Switching Windows to dark applications recolours an open card at once; warnings turn #FF8787.
TEST_F(Cards, ThemeSwitch) {
  auto c = openShown("theme", askView("f", "", "Problem text", [](auto&, auto&) {}));
  auto count = [&](colour want) {
    return wt->run([&] {
      image im = capture(cardSeam::win(*c));
      int n = 0;
      for (int y = 0; y < im.h; y++)
        for (int x = 0; x < im.w; x++) {
          const uint8_t* p = im.at(x, y);
          n += (colour(p[0]) << 16 | colour(p[1]) << 8 | p[2]) == want;
        }
      return n;
    });
  };
  EXPECT_GT(count(0xC92A2A), 0) << "the warning in the light theme";
  EXPECT_EQ(count(0xFF8787), 0);
  setDark(true);
  wt->run([&] {
    SendMessageW(cardSeam::win(*c), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
    EXPECT_EQ(cardSeam::pal(*c), kDark);
  });
  EXPECT_GT(count(0xFF8787), 0) << "the warning in the dark theme";
  EXPECT_GT(count(kDark.back), 400 * 300) << "the background";
}

// A row's value that does not fit ends in an ellipsis before the label's first 120 pixels, at the
// reading end of the row, on both sides of the card for both directions.
TEST_F(Cards, LongRowValueKeepsOffTheLabel) {
  const std::string longValue(200, 'W');
  for (const char* lang : {"en", "ar"}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(tr::Set(lang));
    auto c = openShown(std::string("row-") + lang, aboutView(longValue, "Windows", "", "", [] {}));
    wt->run([&] {
      const rect at = cardSeam::shown(*c).parts[3].at;
      image im = capture(cardSeam::win(*c));
      int left = im.w, right = 0;
      for (int y = at.T; y < at.B; y++)
        for (int x = at.L; x < at.R; x++) {
          const uint8_t* p = im.at(x, y);
          if ((colour(p[0]) << 16 | colour(p[1]) << 8 | p[2]) != kLight.text) continue;
          left = std::min(left, x);
          right = std::max(right, x);
        }
      ASSERT_LT(left, right) << "the value is drawn";
      if (tr::RTL()) {
        EXPECT_LT(right, at.R - 120) << "clear of the label at the right";
        EXPECT_LT(left, at.L + 24) << "the value fills the row from the left";
      } else {
        EXPECT_GE(left, at.L + 120) << "clear of the label at the left";
        EXPECT_GT(right, at.R - 24) << "the value fills the row to the right";
      }
    });
    c->close();
    wt->run([] {});
  }
}

// Every view in light and dark, English, Russian and Arabic, at 96 and 144 DPI, beside the
// committed pictures. A picture that changed beyond the tolerance is written over the committed
// one, so the change shows in the working tree, and the test fails until it is committed.
TEST_F(Cards, Screenshots) {
  const std::filesystem::path dir = shotsDir();
  std::filesystem::create_directories(dir);
  auto send = [](auto&, auto&) {};
  auto none = [] {};
  using builder = std::function<view()>;
  const std::pair<const char*, builder> views[] = {
      {"ask", [&] { return askView("https://files.example.org", "", "", send); }},
      {"ask-problem",
       [&] {
         return askView("files.example", "", tr::T("Сервер не отвечает. Проверьте адрес и подключение к сети."), send);
       }},
      {"waiting",
       [&] { return waitView("Подключаюсь…", "Проверяю, отвечает ли сервер.", "https://files.example.org", send, false); }},
      {"confirming",
       [&] {
         return waitView("Подтвердите вход в браузере",
                         "Страница сервера уже открыта. Войдите на ней и нажмите «Подключить».",
                         "https://files.example.org", send, true);
       }},
      {"welcome", [&] { return welcomeView("anna.petrova", "https://files.example.org", none, none); }},
      {"leave",
       [&] { return leaveView("anna.petrova", "https://files.example.org", leaveWarning(true, 3), none, none); }},
      {"leaving", [&] { return leavingView(); }},
      {"about",
       [&] { return aboutView("0.4.0", "Windows 11 Pro 23H2", "https://files.example.org", "anna.petrova", none); }},
  };
  const char* langs[] = {"en", "ru", "ar"};
  std::vector<std::string> changed;
  std::map<std::string, image> sheetCells;
  auto c = openShown("shot", leavingView());
  for (int dpi : {96, 144}) {
    cardSeam::forceDpi(dpi);
    for (bool dark : {false, true}) {
      setDark(dark);
      for (const char* lang : langs) {
        ASSERT_TRUE(tr::Set(lang));
        for (auto& [name, build] : views) {
          const std::string file = std::string(name) + "-" + (dark ? "dark" : "light") + "-" + lang + "-" +
                                   std::to_string(dpi) + ".png";
          SCOPED_TRACE(file);
          c->show(build());
          image got = wt->run([&] {
            SendMessageW(cardSeam::win(*c), WM_SETTINGCHANGE, 0, 0);
            EXPECT_EQ(cardSeam::pal(*c), dark ? kDark : kLight);
            return capture(cardSeam::win(*c));
          });
          ASSERT_GT(got.w, 0);
          EXPECT_EQ(got.w, px(400, dpi));
          const uint8_t* corner = got.at(2, 2);
          const colour back = dark ? kDark.back : kLight.back;
          EXPECT_EQ((colour(corner[0]) << 16 | colour(corner[1]) << 8 | corner[2]), back) << "the background";
          if (dpi == 96) sheetCells[std::string(name) + (dark ? "-dark-" : "-light-") + lang] = half(got);
          if (changedShot(dir, file, got)) changed.push_back(file);
        }
      }
    }
  }
  // The contact sheet: every view at 96 DPI, half size.
  std::vector<std::string> names;
  for (auto& [name, build] : views) names.push_back(name);
  if (changedShot(dir, "sheet.png", contactSheet(names, {std::begin(langs), std::end(langs)}, sheetCells)))
    changed.push_back("sheet.png");
  std::string list;
  for (auto& f : changed) list += " " + f;
  EXPECT_TRUE(changed.empty()) << "new or changed screenshots written to docs/screenshots (see git diff):" << list;
}

}  // namespace
}  // namespace klq::card
