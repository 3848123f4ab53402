// What the card tests under Windows share: a window thread for the cards, the theme switch, and
// screenshots taken from a window, compared with the committed ones and gathered on a contact sheet.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "card/png.h"
#include "card/window.h"

namespace klq::card::testing {

// The window thread of a test: a wake window of its own and the loop every card needs.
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
  // Runs fn on the window thread after everything queued before it, and returns its value.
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

inline void setDark(bool dark) {
  HKEY k;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0, nullptr,
                  0, KEY_SET_VALUE, nullptr, &k, nullptr);
  const DWORD light = dark ? 0 : 1;
  RegSetValueExW(k, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&light), sizeof light);
  RegCloseKey(k);
}

#ifdef KLQ_SCREENSHOTS
inline std::filesystem::path shotsDir() {
  std::string dir = KLQ_SCREENSHOTS;
  if (dir.starts_with("/")) dir = "Z:" + dir;  // the source tree as wine sees it
  return std::filesystem::path(dir);
}
#endif

// The window's client area as it is on the screen, without the caret.
inline image capture(HWND w) {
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
inline double difference(const image& a, const image& b) {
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

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// Half size, each pixel the mean of four.
inline image half(const image& im) {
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

// Keeps the committed picture dir/file when got looks the same; otherwise writes got over it, so
// the change shows in the working tree, and says so by returning true.
inline bool changedShot(const std::filesystem::path& dir, const std::string& file, const image& got) {
  auto committed = decodePNG(readFile(dir / file));
  if (committed && difference(*committed, got) <= 0.002) return false;
  writeFile(dir / file, encodePNG(got));
  return true;
}

// The contact sheet: a row per view, the columns light in each language, then dark in each;
// cells are keyed "view-light-lang" / "view-dark-lang".
inline image contactSheet(const std::vector<std::string>& views, const std::vector<std::string>& langs,
                          std::map<std::string, image>& cells) {
  const int gap = 8, cellW = 200;
  std::vector<int> rowH;
  for (auto& name : views) {
    int h = 0;
    for (const char* theme : {"light", "dark"})
      for (auto& lang : langs) h = std::max(h, cells[name + "-" + theme + "-" + lang].h);
    rowH.push_back(h);
  }
  image sheet{gap + int(2 * langs.size()) * (cellW + gap), gap, {}};
  for (int h : rowH) sheet.h += h + gap;
  sheet.rgb.assign(static_cast<size_t>(sheet.w) * sheet.h * 3, 0x80);
  int y = gap;
  for (size_t r = 0; r < views.size(); r++) {
    int col = 0;
    for (const char* theme : {"light", "dark"})
      for (auto& lang : langs) {
        const image& im = cells[views[r] + "-" + theme + "-" + lang];
        const int x0 = gap + col++ * (cellW + gap);
        for (int yy = 0; yy < im.h; yy++)
          for (int xx = 0; xx < im.w && xx < cellW; xx++) std::copy_n(im.at(xx, yy), 3, sheet.at(x0 + xx, y + yy));
      }
    y += rowH[r] + gap;
  }
  return sheet;
}

}  // namespace klq::card::testing
