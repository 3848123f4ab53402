// The tray's context menu as Windows shows it: the rows as the menu model gives them, "&" shown as
// written, the layout from right to left for such a language, and the chosen row's action.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/tray.h"
#include "base/error.h"
#include "tr/tr.h"

namespace klq::app {
namespace {

using namespace std::chrono_literals;

constexpr UINT kIconMessage = WM_APP + 1;  // what the icon sends its window

std::wstring textAt(HMENU m, UINT pos) {
  wchar_t buf[256] = {};
  GetMenuStringW(m, pos, buf, 256, MF_BYPOSITION);
  return buf;
}

// Polls for at most 20 s of real time.
template <class F>
bool within(F&& pred) {
  for (int i = 0; i < 2000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(TrayMenu, ShownAsTheModelGivesItAndTheChosenRowRuns) {
  struct language {
    const char* code;
    bool rtl;
  };
  for (const language lang : {language{"en", false}, language{"ar", true}}) {
    SCOPED_TRACE(lang.code);
    ASSERT_TRUE(tr::Set(lang.code));
    tray t;
    t.cls = std::string("KLQMenuTest-") + lang.code;  // a class of its own for each window
    t.hidden = true;  // no icon: the test sends the icon's message itself
    std::atomic<int> ran{0};
    t.menu = [&] {
      return std::vector<menuItem>{
          {.text = "Tom & Jerry", .run = [&] { ran++; }},
          {},
          {.text = "Not now", .disabled = true, .run = [&] { ran += 100; }},
          {.text = "Language", .sub = {{.text = "A&B", .checked = true}}},
      };
    };
    std::atomic<bool> started{false}, ended{false};
    base::Error result;
    std::thread loop([&] {
      result = runTray(t, [&] { started = true; });
      ended = true;
    });
    if (!within([&] { return started || ended; }) || !started) {
      if (started) PostMessageW(static_cast<HWND>(t.win), WM_CLOSE, 0, 0);
      loop.join();
      FAIL() << "the tray did not start: " << result.Message();
    }
    HWND w = static_cast<HWND>(t.win);
    PostMessageW(w, kIconMessage, 0, WM_RBUTTONUP);

    HWND shown = nullptr;
    EXPECT_TRUE(within([&] { return (shown = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(shown); }));
    if (shown) {
      HMENU m = reinterpret_cast<HMENU>(SendMessageW(shown, MN_GETHMENU, 0, 0));
      ASSERT_TRUE(m);
      ASSERT_EQ(GetMenuItemCount(m), 4);
      EXPECT_EQ(textAt(m, 0), L"Tom && Jerry");
      EXPECT_TRUE(GetMenuState(m, 1, MF_BYPOSITION) & MF_SEPARATOR);
      EXPECT_TRUE(GetMenuState(m, 2, MF_BYPOSITION) & MF_GRAYED);
      HMENU sub = GetSubMenu(m, 3);
      ASSERT_TRUE(sub);
      EXPECT_EQ(textAt(sub, 0), L"A&&B");
      EXPECT_TRUE(GetMenuState(sub, 0, MF_BYPOSITION) & MF_CHECKED);
      EXPECT_EQ((GetWindowLongW(shown, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0, lang.rtl);

      // The first row, by the keyboard.
      PostMessageW(shown, WM_KEYDOWN, VK_DOWN, 0);
      PostMessageW(shown, WM_KEYDOWN, VK_RETURN, 0);
      EXPECT_TRUE(within([&] { return ran.load() > 0; }));
      EXPECT_EQ(ran, 1);
    }
    PostMessageW(w, WM_CLOSE, 0, 0);
    loop.join();
    EXPECT_FALSE(result) << result.Message();
  }
  (void)tr::Set("en");
}

}  // namespace
}  // namespace klq::app
