// Cards: the small fixed-width windows the client shows instead of a main window. A card shows a
// view, an ordered list of parts laid out from top to bottom in one column. This header is the
// portable model: parts, views, fonts and the layout arithmetic. The windows themselves are in
// window.h (Windows only).
//
// Lengths in a view are pixels at 96 DPI; layout scales them to the card's DPI with px().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace klq::card {

struct rect {
  int32_t L = 0, T = 0, R = 0, B = 0;
  int32_t w() const { return R - L; }
  int32_t h() const { return B - T; }
  friend bool operator==(const rect&, const rect&) = default;
};

// What a part is. The values are fixed: control ids and tests rely on them.
enum class partKind : int {
  blank = 0,    // height 0; only its gap counts
  picture = 1,  // the application's picture, 72 high, centred
  title = 2,    // heading, centred; measured
  text = 3,     // paragraph, centred, muted; measured
  note = 4,     // small paragraph, centred, muted; measured
  warning = 5,  // problem message, centred, warning colour; measured
  label = 6,    // caption above a field, at the reading start; measured
  field = 7,    // the card's single-line text input, 38 high
  row = 8,      // label at the reading start, value at the reading end, 26 high
  accent = 9,   // accent button (the default action), 40 high
  danger = 10,  // danger button, 40 high
  plain = 11,   // plain button, 40 high
  link = 12,    // text-like button, 28 high
};

// Buttons are the kinds above row: they get an owner-drawn BUTTON control.
inline bool button(partKind k) { return static_cast<int>(k) > static_cast<int>(partKind::row); }
// Title, text, note, warning and label take the height of their word-wrapped text.
bool measured(partKind k);

// A button's action; it receives the current text of the card's field.
using action = std::function<void(const std::string& field)>;

struct part {
  partKind kind = partKind::blank;
  std::string text{};   // title, paragraph, label or button caption
  std::string value{};  // a row's value, or a field's initial text
  int gap = 0;          // empty space above, at 96 DPI
  action run{};         // buttons only
  rect at{};            // the part's area in client coordinates, set by layout
  void* win = nullptr;  // the part's child control (fields and buttons), or none
};

struct view {
  std::vector<part> parts;
  // What Esc and the close command do instead of closing the window; none: they close it.
  std::function<void()> escape{};
};

// A length at 96 DPI scaled to dpi (integer division, as every length of a card).
inline int32_t px(int32_t length, int dpi) { return length * dpi / 96; }

// --- fonts ---

struct fontSpec {
  int size;    // character height in pixels at 96 DPI
  int weight;  // 400 regular, 600 semi-bold
};
fontSpec fontFor(partKind k);
// Cards keep one font per size and weight.
inline int fontKey(partKind k) { return fontFor(k).size * 1000 + fontFor(k).weight; }
// The height given to CreateFontW: negative, so that it is the character height.
inline int fontHeight(partKind k, int dpi) { return -(fontFor(k).size * dpi / 96); }

// --- layout ---

// The height in device pixels of text word-wrapped to width in the font of kind (DrawTextW with
// DT_CALCRECT on Windows).
using measurer = std::function<int32_t(partKind kind, const std::string& text, int32_t width)>;

// The content column: 32 from the left, 336 wide, from y = 32; 26 below the last part.
inline constexpr int32_t kMargin = 32, kColumn = 336, kBottom = 26, kClientWidth = kColumn + 2 * kMargin;

struct laidOut {
  int32_t width = 0, height = 0;  // the client area
  // For each part, where its child control goes (a button's whole area, a field's inset edit
  // box); empty for parts without one.
  std::vector<rect> controls;
};

// Places the parts for dpi: sets every part's `at` and returns the client size and the controls'
// rectangles.
laidOut layout(std::vector<part>& parts, int dpi, const measurer& measure);

// Where a window of this size goes in a monitor's work area (the monitor without its taskbar):
// centred horizontally, at two fifths of the free height.
struct point {
  int32_t x = 0, y = 0;
  friend bool operator==(const point&, const point&) = default;
};
point place(int32_t width, int32_t height, const rect& work);

// --- behaviour ---

// The part that gets the keyboard focus: the first field with a control, else the first button
// with a control that is not a danger button; -1 when there is none.
int focusFirst(const std::vector<part>& parts);
// The part Enter presses: the focused part when it is a button, else the first accent button;
// -1 when there is none.
int enterTarget(const std::vector<part>& parts, int focused);
// Whether press(index) runs an action: a button part with an action.
bool pressable(const std::vector<part>& parts, int index);
// The index of the card's field: the first part of kind field, or -1.
int fieldIndex(const std::vector<part>& parts);

// --- text drawing ---

// DrawTextW format bits, with the platform's values.
inline constexpr uint32_t DT_CENTER_ = 0x1, DT_RIGHT_ = 0x2, DT_VCENTER_ = 0x4, DT_WORDBREAK_ = 0x10,
                          DT_SINGLELINE_ = 0x20, DT_CALCRECT_ = 0x400, DT_NOPREFIX_ = 0x800,
                          DT_END_ELLIPSIS_ = 0x8000, DT_RTLREADING_ = 0x20000;

// Text in a script written right to left (Hebrew, Arabic and related: U+0590..U+08FF,
// U+FB1D..U+FEFC).
bool rtlText(std::string_view text);
// The format drawText passes on: right-to-left reading for such text, and never "&" prefixes.
uint32_t drawFormat(std::string_view text, uint32_t format);

// How a part's text is drawn into its area; rtl is the interface language's direction.
uint32_t textFormat(partKind k, bool rtl);

// A row: the label at the reading start, and the value at the reading end in the area narrowed by
// 120 from the reading start, so a long value ends in an ellipsis before the label.
struct rowText {
  rect label;
  uint32_t labelFormat;
  rect value;
  uint32_t valueFormat;
};
rowText rowLayout(const rect& at, int dpi, bool rtl);

}  // namespace klq::card
