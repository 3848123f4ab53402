// Painting of the card windows: GDI for text, GDI+ for anti-aliased rounded shapes and the
// picture. Every paint draws off-screen first, so nothing flickers.
#include <windows.h>
#include <objidl.h>
#include <propidl.h>
#include <gdiplus.h>
#include <shlwapi.h>

#include <algorithm>
#include <mutex>

#include "base/embed.h"
#include "base/log.h"
#include "base/text.h"
#include "card/paint.h"
#include "card/window.h"
#include "tr/tr.h"

namespace klq::base {
std::span<const EmbeddedFile> CardIcon();
}

namespace klq::card {

namespace gp = Gdiplus::DllExports;

namespace {

std::mutex drawing;  // startDrawing may be called from any thread that makes windows
bool started = false;
Gdiplus::GpBitmap* pic = nullptr;

uint32_t le(std::string_view d, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + static_cast<size_t>(i)]);
  return v;
}

std::string_view iconFile() { return base::CardIcon()[0].data; }

// The images of an ICO file whose bytes lie inside it: (width, bytes).
std::vector<std::pair<int, std::string_view>> images(std::string_view ico) {
  std::vector<std::pair<int, std::string_view>> out;
  if (ico.size() < 6) return out;
  const size_t n = static_cast<unsigned char>(ico[4]);
  for (size_t i = 0; i < n && 6 + i * 16 + 16 <= ico.size(); i++) {
    const size_t e = 6 + i * 16;
    const uint64_t size = le(ico, e + 8, 4), offset = le(ico, e + 12, 4);
    if (size == 0 || offset + size > ico.size()) continue;
    const int w = static_cast<unsigned char>(ico[e]) ? static_cast<unsigned char>(ico[e]) : 256;
    out.emplace_back(w, ico.substr(offset, size));
  }
  return out;
}

bool png(std::string_view d) {
  return d.size() >= 24 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) && d.substr(12, 4) == "IHDR" &&
         le(d, 16, 4) != 0 && le(d, 20, 4) != 0;
}

}  // namespace

void startDrawing() {
  std::lock_guard lock(drawing);
  if (started) return;
  Gdiplus::GdiplusStartupInput in;
  ULONG_PTR token = 0;
  const Gdiplus::Status st = Gdiplus::GdiplusStartup(&token, &in, nullptr);
  if (st != Gdiplus::Ok) {
    base::Logf("gdiplus: %d", static_cast<int>(st));
    return;
  }
  started = true;  // and never shut down: cards may come and go until the process ends
  std::string_view best;
  for (auto [w, bytes] : images(iconFile()))
    if (bytes.size() > best.size()) best = bytes;
  if (!png(best)) return;
  IStream* s = SHCreateMemStream(reinterpret_cast<const BYTE*>(best.data()), static_cast<UINT>(best.size()));
  if (!s) return;
  if (gp::GdipCreateBitmapFromStream(s, &pic) != Gdiplus::Ok) pic = nullptr;
  s->Release();
}

void* picture() {
  std::lock_guard lock(drawing);
  return pic;
}

HICON__* appIcon(int size) {
  for (auto [w, bytes] : images(iconFile()))
    if (w == size)
      return CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                      static_cast<DWORD>(bytes.size()), TRUE, 0x00030000, size, size, 0);
  return nullptr;
}

bool darkApps() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                    KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return false;
  DWORD type = 0, value = 1, size = sizeof value;
  const LSTATUS st = RegQueryValueExW(k, L"AppsUseLightTheme", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(k);
  return st == ERROR_SUCCESS && type == REG_DWORD && value == 0;
}

void drawText(HDC dc, std::string_view text, rect& r, uint32_t format) {
  if (!base::ValidUtf8(text)) return;
  const std::u16string w = base::ToUtf16(text);
  RECT rc{r.L, r.T, r.R, r.B};
  DrawTextW(dc, reinterpret_cast<LPCWSTR>(w.data()), static_cast<int>(w.size()), &rc, drawFormat(text, format));
  r = {rc.left, rc.top, rc.right, rc.bottom};
}

void buffered(HDC dc, const rect& r, const std::function<void(HDC)>& painter) {
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateCompatibleBitmap(dc, r.w(), r.h());
  HGDIOBJ old = SelectObject(mem, bmp);
  SetBkMode(mem, TRANSPARENT);
  painter(mem);
  BitBlt(dc, r.L, r.T, r.w(), r.h(), mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
}

void graphics(HDC dc, const std::function<void(void*)>& painter) {
  Gdiplus::GpGraphics* g = nullptr;
  {
    std::lock_guard lock(drawing);
    if (!started) return;
  }
  if (gp::GdipCreateFromHDC(dc, &g) != Gdiplus::Ok || !g) return;
  gp::GdipSetSmoothingMode(g, Gdiplus::SmoothingModeAntiAlias);
  gp::GdipSetPixelOffsetMode(g, Gdiplus::PixelOffsetModeHalf);
  gp::GdipSetInterpolationMode(g, Gdiplus::InterpolationModeHighQualityBicubic);
  painter(g);
  gp::GdipDeleteGraphics(g);
}

void rounded(void* graphics, const rect& r, int32_t radius, colour c) {
  auto* g = static_cast<Gdiplus::GpGraphics*>(graphics);
  Gdiplus::GpSolidFill* brush = nullptr;
  if (gp::GdipCreateSolidFill(argb(c), &brush) != Gdiplus::Ok) return;
  if (radius <= 0) {
    gp::GdipFillRectangleI(g, brush, r.L, r.T, r.w(), r.h());
  } else {
    Gdiplus::GpPath* path = nullptr;
    if (gp::GdipCreatePath(Gdiplus::FillModeAlternate, &path) == Gdiplus::Ok) {
      const int32_t d = 2 * radius;
      gp::GdipAddPathArcI(path, r.L, r.T, d, d, 180, 90);
      gp::GdipAddPathArcI(path, r.R - d, r.T, d, d, 270, 90);
      gp::GdipAddPathArcI(path, r.R - d, r.B - d, d, d, 0, 90);
      gp::GdipAddPathArcI(path, r.L, r.B - d, d, d, 90, 90);
      gp::GdipClosePathFigure(path);
      gp::GdipFillPath(g, brush, path);
      gp::GdipDeletePath(path);
    }
  }
  gp::GdipDeleteBrush(brush);
}

// --- a card's painting ---

HFONT card::font(partKind kind) {
  const int key = fontKey(kind);
  if (auto it = fonts.find(key); it != fonts.end()) return it->second;
  const fontSpec f = fontFor(kind);
  HFONT h = CreateFontW(-(f.size * dpi / 96), 0, 0, 0, f.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0,
                        CLEARTYPE_QUALITY, 0, L"Segoe UI");
  fonts[key] = h;
  return h;
}

void card::paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(win, &ps);
  RECT rc;
  GetClientRect(win, &rc);
  HWND focused = GetFocus();
  const rect area{0, 0, rc.right, rc.bottom};
  buffered(dc, area, [&](HDC m) { draw(m, area, focused); });
  EndPaint(win, &ps);
}

void card::draw(HDC dc, const rect& area, HWND focused) {
  RECT rc{area.L, area.T, area.R, area.B};
  FillRect(dc, &rc, ground);
  graphics(dc, [&](void* g) {
    for (const part& p : v.parts) {
      if (p.kind == partKind::picture) {
        if (auto* bmp = static_cast<Gdiplus::GpImage*>(picture())) {
          const int32_t side = p.at.h();
          gp::GdipDrawImageRectI(static_cast<Gdiplus::GpGraphics*>(g), bmp, p.at.L + (p.at.w() - side) / 2, p.at.T,
                                 side, side);
        }
      } else if (p.kind == partKind::field) {
        const bool focus = p.win && p.win == focused;
        const int32_t t = focus ? std::max(2, dpi / 48) : std::max(1, dpi / 96);
        rounded(g, p.at, px(6), focus ? pal.accent : pal.border);
        rounded(g, {p.at.L + t, p.at.T + t, p.at.R - t, p.at.B - t}, px(6) - t, pal.field);
      }
    }
  });
  const bool rtl = tr::RTL();
  HGDIOBJ old = SelectObject(dc, font(partKind::text));
  auto text = [&](partKind kind, colour c, const std::string& s, rect r, uint32_t format) {
    SelectObject(dc, font(kind));
    SetTextColor(dc, gdi(c));
    drawText(dc, s, r, format);
  };
  for (const part& p : v.parts) {
    switch (p.kind) {
      case partKind::title:
      case partKind::label:
        text(p.kind, pal.text, p.text, p.at, textFormat(p.kind, rtl));
        break;
      case partKind::text:
      case partKind::note:
        text(p.kind, pal.muted, p.text, p.at, textFormat(p.kind, rtl));
        break;
      case partKind::warning:
        text(p.kind, pal.problemColour(), p.text, p.at, textFormat(p.kind, rtl));
        break;
      case partKind::row: {
        const rowText r = rowLayout(p.at, dpi, rtl);
        text(p.kind, pal.muted, p.text, r.label, r.labelFormat);
        text(p.kind, pal.text, p.value, r.value, r.valueFormat);
        break;
      }
      default:
        break;
    }
  }
  SelectObject(dc, old);
}

void card::paintButton(const DRAWITEMSTRUCT& item) {
  const int i = static_cast<int>(item.CtlID) - 100;
  if (i < 0 || static_cast<size_t>(i) >= v.parts.size()) return;
  const part& p = v.parts[static_cast<size_t>(i)];
  const bool lit = hot == item.hwndItem || (item.itemState & ODS_SELECTED);
  colour fill = lit ? pal.plainHot : pal.plain, ink = pal.text;
  switch (p.kind) {
    case partKind::accent:
      fill = lit ? pal.accentHot : pal.accent;
      ink = 0xFFFFFF;
      break;
    case partKind::danger:
      fill = lit ? pal.dangerHot : pal.danger;
      ink = 0xFFFFFF;
      break;
    case partKind::link:
      fill = pal.back;
      ink = pal.link;
      break;
    default:
      break;
  }
  const rect area{item.rcItem.left, item.rcItem.top, item.rcItem.right, item.rcItem.bottom};
  buffered(item.hDC, area, [&](HDC m) {
    RECT rc{area.L, area.T, area.R, area.B};
    FillRect(m, &rc, ground);
    graphics(m, [&](void* g) {
      rect shape = area;
      if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
        const int32_t t = std::max(2, dpi / 48);
        rounded(g, area, px(6), pal.text);
        rounded(g, {area.L + t, area.T + t, area.R - t, area.B - t}, px(5), pal.back);
        const int32_t in = t + t + t / 2;
        shape = {area.L + in, area.T + in, area.R - in, area.B - in};
      }
      rounded(g, shape, px(6), fill);
    });
    HGDIOBJ old = SelectObject(m, font(p.kind));
    SetTextColor(m, gdi(ink));
    rect r = area;
    drawText(m, p.text, r, DT_CENTER_ | DT_VCENTER_ | DT_SINGLELINE_);
    SelectObject(m, old);
  });
}

void card::heat(HWND button) {
  HWND before = hot;
  hot = button;
  if (before) InvalidateRect(before, nullptr, FALSE);
  if (button) InvalidateRect(button, nullptr, FALSE);
}

}  // namespace klq::card
