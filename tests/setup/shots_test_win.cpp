// Screenshots of the setup and removal cards under Windows (wine and Xvfb in the test run): every
// view in light and dark, English, Russian and Arabic, at 96 and 144 DPI, compared with the
// committed pictures in docs/screenshots, and a contact sheet of them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "card/png.h"
#include "card/shots_win.h"
#include "card/views.h"
#include "card/window.h"
#include "tr/tr.h"

namespace klq::card {

// The declared seam into a card's window-thread state.
struct cardSeam {
  static HWND win(card& c) { return c.win; }
  static palette pal(card& c) { return c.pal; }
  static void forceDpi(int dpi) { card::forcedDpi = dpi; }
};

namespace {

using namespace testing;




// A picture that changed beyond the tolerance is written over the committed one, so the change
// shows in the working tree, and the test fails until it is committed.
TEST(SetupCards, Screenshots) {
  // Under wine without a window manager, windows get the caption Windows would draw.
  HKEY k;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                      nullptr) == ERROR_SUCCESS) {
    RegSetValueExW(k, L"Decorated", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"N"), 4);
    RegCloseKey(k);
  }
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  windowThread wt;
  ASSERT_TRUE(wt.ok());
  const std::filesystem::path dir = shotsDir();
  std::filesystem::create_directories(dir);
  auto none = [] {};
  using builder = std::function<view()>;
  const std::pair<const char*, builder> views[] = {
      {"setup",
       [&] {
         return setupView(tr::T("Обновление KL&Q"), tr::T("Обновить"), "0.3.9 → 0.4.0", "", none, none, none, none);
       }},
      {"setup-busy", [&] { return busyView("Устанавливаю…", tr::T("Установка KL&Q")); }},
      {"setup-done", [&] { return installedView("0.4.0", none); }},
      {"remove", [&] { return removeView("https://files.example.org", "anna.petrova", none, none); }},
      {"removed", [&] { return removedView(true, "", none, none); }},
  };
  const char* langs[] = {"en", "ru", "ar"};
  std::vector<std::string> changed;
  std::map<std::string, image> cells;
  auto [c, created] = openCard("shot", "KL&Q", views[0].second(), {});
  ASSERT_TRUE(created);
  wt.run([] {});
  for (int dpi : {96, 144}) {
    cardSeam::forceDpi(dpi);
    for (bool dark : {false, true}) {
      setDark(dark);
      for (const char* lang : langs) {
        ASSERT_TRUE(tr::Set(lang));
        for (auto& [name, build] : views) {
          const std::string file =
              std::string(name) + "-" + (dark ? "dark" : "light") + "-" + lang + "-" + std::to_string(dpi) + ".png";
          SCOPED_TRACE(file);
          c->show(build());
          image got = wt.run([&] {
            SendMessageW(cardSeam::win(*c), WM_SETTINGCHANGE, 0, 0);
            EXPECT_EQ(cardSeam::pal(*c), dark ? kDark : kLight);
            return capture(cardSeam::win(*c));
          });
          ASSERT_GT(got.w, 0);
          EXPECT_EQ(got.w, px(400, dpi));
          if (dpi == 96) cells[std::string(name) + (dark ? "-dark-" : "-light-") + lang] = half(got);
          if (changedShot(dir, file, got)) changed.push_back(file);
        }
      }
    }
  }
  c->close();
  wt.run([] {});
  cardSeam::forceDpi(0);
  setDark(false);
  tr::Set("ru");

  // The contact sheet: every view at 96 DPI, half size.
  std::vector<std::string> names;
  for (auto& [name, build] : views) names.push_back(name);
  if (changedShot(dir, "setup-sheet.png", contactSheet(names, {std::begin(langs), std::end(langs)}, cells)))
    changed.push_back("setup-sheet.png");
  std::string list;
  for (auto& f : changed) list += " " + f;
  EXPECT_TRUE(changed.empty()) << "new or changed screenshots written to docs/screenshots (see git diff):" << list;
}

}  // namespace
}  // namespace klq::card
