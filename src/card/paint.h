// The drawing helpers of the card windows (Windows only; the painting of a card is in card's
// paint, draw and paintButton).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "card/card.h"
#include "card/palette.h"

struct HDC__;
struct HICON__;

namespace klq::card {

// Starts GDI+ and loads the picture, once per process; after a failure the next call tries again.
void startDrawing();
// The picture (a GDI+ bitmap of the icon's largest image), or null.
void* picture();
// An icon of that size from the application's icon file, or null.
HICON__* appIcon(int size);

// Draws or (with DT_CALCRECT_) measures text; right-to-left text gets right-to-left reading, and
// "&" is never a prefix. Text that is not UTF-8 is not drawn.
void drawText(HDC__* dc, std::string_view text, rect& r, uint32_t format);
// Runs painter on an off-screen copy of the rectangle (which starts at 0, 0) and copies the result
// to dc in one go.
void buffered(HDC__* dc, const rect& r, const std::function<void(HDC__*)>& painter);
// Runs painter with an anti-aliasing GDI+ graphics object on dc; skipped when GDI+ is not there.
void graphics(HDC__* dc, const std::function<void(void*)>& painter);
// Fills a rectangle with rounded corners.
void rounded(void* g, const rect& r, int32_t radius, colour c);

}  // namespace klq::card
