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

using testing::decodePNG;
using testing::encodePNG;
using testing::image;

// The window thread: a wake window of its own and the loop every card needs.
class windowThread {
 public:
  windowThread() {
    std::promise<void> ready;
    t_ = std::thread([this, &ready] {
      id_ = GetCurrentThreadId();
      ok_ = makeWakeWindow().has_value();
      ready.set_value();
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (forCard(&m)) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    });
    ready.get_future().wait();
  }
  ~windowThread() {
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    t_.join();
  }
  bool ok() const { return ok_; }
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::promise<R> p;
    auto f = p.get_future();
    onWindowThread([&] {
      if constexpr (std::is_void_v<R>) {
        fn();
        p.set_value();
      } else {
        p.set_value(fn());
      }
    });
    return f.get();
  }

 private:
  std::thread t_;
  DWORD id_ = 0;
  bool ok_ = false;
};

void setDark(bool dark) {
  HKEY k;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0, nullptr,
                  0, KEY_SET_VALUE, nullptr, &k, nullptr);
  const DWORD light = dark ? 0 : 1;
  RegSetValueExW(k, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&light), sizeof light);
  RegCloseKey(k);
}

std::filesystem::path shotsDir() {
  std::string dir = KLQ_SCREENSHOTS;
  if (dir.starts_with("/")) dir = "Z:" + dir;  // the source tree as wine sees it
  return std::filesystem::path(dir);
}

// The card's client area as it is on the screen, without the caret.
image capture(card& c) {
  HWND w = cardSeam::win(c);
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  HideCaret(nullptr);
  RECT r;
  GetClientRect(w, &r);
  image im{r.right, r.bottom, {}};
  HDC dc = GetDC(w), mem = CreateCompatibleDC(dc);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = im.w;
  bi.bmiHeader.biHeight = -im.h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, im.w, im.h, dc, 0, 0, SRCCOPY);
  GdiFlush();
  im.rgb.resize(static_cast<size_t>(im.w) * im.h * 3);
  const auto* px = static_cast<const uint8_t*>(bits);
  for (size_t i = 0; i < static_cast<size_t>(im.w) * im.h; i++) {
    im.rgb[i * 3] = px[i * 4 + 2];
    im.rgb[i * 3 + 1] = px[i * 4 + 1];
    im.rgb[i * 3 + 2] = px[i * 4];
  }
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(w, dc);
  ShowCaret(nullptr);
  return im;
}

// The share of pixels that differ visibly; 1 when the sizes differ.
double difference(const image& a, const image& b) {
  if (a.w != b.w || a.h != b.h) return 1;
  size_t n = 0;
  for (size_t i = 0; i < a.rgb.size(); i += 3)
    for (size_t k = 0; k < 3; k++)
      if (std::abs(a.rgb[i + k] - b.rgb[i + k]) > 40) {
        n++;
        break;
      }
  return double(n) / (double(a.w) * a.h);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// Half size, each pixel the mean of four.
image half(const image& im) {
  image out{im.w / 2, im.h / 2, {}};
  out.rgb.resize(static_cast<size_t>(out.w) * out.h * 3);
  for (int y = 0; y < out.h; y++)
    for (int x = 0; x < out.w; x++)
      for (int k = 0; k < 3; k++)
        out.at(x, y)[k] = static_cast<uint8_t>((im.at(2 * x, 2 * y)[k] + im.at(2 * x + 1, 2 * y)[k] +
                                                im.at(2 * x, 2 * y + 1)[k] + im.at(2 * x + 1, 2 * y + 1)[k] + 2) /
                                               4);
  return out;
}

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
            return capture(*c);
          });
          ASSERT_GT(got.w, 0);
          EXPECT_EQ(got.w, px(400, dpi));
          if (dpi == 96) cells[std::string(name) + (dark ? "-dark-" : "-light-") + lang] = half(got);
          auto committed = decodePNG(readFile(dir / file));
          if (committed && difference(*committed, got) <= 0.002) continue;
          writeFile(dir / file, encodePNG(got));
          changed.push_back(file);
        }
      }
    }
  }
  c->close();
  wt.run([] {});
  cardSeam::forceDpi(0);
  setDark(false);
  tr::Set("ru");

  // The contact sheet: every view at 96 DPI, half size; a row per view, the columns light en, ru,
  // ar, then dark en, ru, ar.
  const int gap = 8, cellW = 200;
  std::vector<int> rowH;
  for (auto& [name, build] : views) {
    int h = 0;
    for (const char* theme : {"-light-", "-dark-"})
      for (const char* lang : langs) h = std::max(h, cells[std::string(name) + theme + lang].h);
    rowH.push_back(h);
  }
  image sheet{gap + 6 * (cellW + gap), gap, {}};
  for (int h : rowH) sheet.h += h + gap;
  sheet.rgb.assign(static_cast<size_t>(sheet.w) * sheet.h * 3, 0x80);
  int y = gap;
  for (size_t r = 0; r < std::size(views); r++) {
    int col = 0;
    for (const char* theme : {"-light-", "-dark-"})
      for (const char* lang : langs) {
        const image& im = cells[std::string(views[r].first) + theme + lang];
        const int x0 = gap + col++ * (cellW + gap);
        for (int yy = 0; yy < im.h; yy++)
          for (int xx = 0; xx < im.w && xx < cellW; xx++) std::copy_n(im.at(xx, yy), 3, sheet.at(x0 + xx, y + yy));
      }
    y += rowH[r] + gap;
  }
  auto committedSheet = decodePNG(readFile(dir / "setup-sheet.png"));
  if (!committedSheet || difference(*committedSheet, sheet) > 0.002) {
    writeFile(dir / "setup-sheet.png", encodePNG(sheet));
    changed.push_back("setup-sheet.png");
  }
  std::string list;
  for (auto& f : changed) list += " " + f;
  EXPECT_TRUE(changed.empty()) << "new or changed screenshots written to docs/screenshots (see git diff):" << list;
}

}  // namespace
}  // namespace klq::card
