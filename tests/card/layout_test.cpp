// The card layout for every view at 96, 144 and 192 DPI, placement on a monitor, focus and Enter,
// and the right-to-left text rules. Text heights come from a fixed measurer here; the Windows test
// measures with the real fonts.
#include <gtest/gtest.h>

#include "card/card.h"
#include "card/views.h"
#include "tr/tr.h"

namespace klq::card {
namespace {

// One line per text, a third of the font size taller than the font.
int32_t oneLine(partKind kind, const std::string&, int dpi) {
  const int32_t font = -fontHeight(kind, dpi);
  return font * 4 / 3;
}

measurer at(int dpi) {
  return [dpi](partKind k, const std::string& text, int32_t) { return oneLine(k, text, dpi); };
}

TEST(Layout, AskViewAtEachDpi) {
  struct Case {
    int dpi;
    std::vector<rect> parts;
    rect edit;
    int32_t width, height;
  };
  const Case cases[] = {
      {96,
       {{32, 32, 368, 104}, {32, 120, 368, 148}, {32, 156, 368, 174}, {32, 198, 368, 215}, {32, 221, 368, 259},
        {32, 277, 368, 317}, {32, 331, 368, 348}},
       {42, 231, 358, 249},
       400,
       374},
      {144,
       {{48, 48, 552, 156}, {48, 180, 552, 221}, {48, 233, 552, 261}, {48, 297, 552, 322}, {48, 331, 552, 388},
        {48, 415, 552, 475}, {48, 496, 552, 521}},
       {63, 345, 537, 373},
       600,
       560},
      {192,
       {{64, 64, 736, 208}, {64, 240, 736, 296}, {64, 312, 736, 349}, {64, 397, 736, 431}, {64, 443, 736, 519},
        {64, 555, 736, 635}, {64, 663, 736, 697}},
       {84, 462, 716, 499},
       800,
       749},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    view v = askView("https://files.example.org", "", "", [](auto&, auto&) {});
    laidOut l = layout(v.parts, c.dpi, at(c.dpi));
    ASSERT_EQ(v.parts.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); i++) EXPECT_EQ(v.parts[i].at, c.parts[i]) << "part " << i;
    EXPECT_EQ(l.controls[4], c.edit) << "the field's edit box";
    EXPECT_EQ(l.controls[5], c.parts[5]) << "a button's control fills its part";
    EXPECT_EQ(l.controls[0], rect{}) << "a picture has no control";
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.height, c.height);
  }
}

// Every view stacks its parts in one column: each part starts its gap below the one before, takes
// its kind's height, and the client area ends 26 below the last part.
TEST(Layout, EveryViewStacksItsPartsAtEachDpi) {
  auto send = [](auto&, auto&) {};
  auto none = [] {};
  const std::pair<const char*, view> views[] = {
      {"ask", askView("https://files.example.org", "", "", send)},
      {"ask again", askView("https://files.example.org", "anna", "", send)},
      {"ask with a problem", askView("files", "", "Сервер не отвечает. Проверьте адрес и подключение к сети.", send)},
      {"waiting", waitView("Подключаюсь…", "Проверяю, отвечает ли сервер.", "https://f.example", send, false)},
      {"confirming", waitView("Подтвердите вход в браузере", "Страница сервера уже открыта.", "http://f", send, true)},
      {"welcome", welcomeView("anna", "https://f.example", none, none)},
      {"leave", leaveView("anna", "https://f.example", leaveWarning(true, 3), none, none)},
      {"leaving", leavingView()},
      {"about", aboutView("0.4.0", "Windows 11 Pro", "https://f.example", "anna", none)},
  };
  const int32_t fixed[] = {0, 72, 0, 0, 0, 0, 0, 38, 26, 40, 40, 40, 28};
  for (int dpi : {96, 144, 192}) {
    for (auto [name, v] : views) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(dpi));
      laidOut l = layout(v.parts, dpi, at(dpi));
      int32_t y = px(32, dpi);
      for (const part& p : v.parts) {
        const int32_t h = measured(p.kind) ? oneLine(p.kind, p.text, dpi) : px(fixed[int(p.kind)], dpi);
        EXPECT_EQ(p.at, (rect{px(32, dpi), y + px(p.gap, dpi), px(368, dpi), y + px(p.gap, dpi) + h}));
        y = p.at.B;
      }
      EXPECT_EQ(l.width, px(400, dpi));
      EXPECT_EQ(l.height, y + px(26, dpi));
    }
  }
}

TEST(Layout, FontHeights) {
  struct Case {
    partKind kind;
    int at96, at144, at192, weight;
  };
  const Case cases[] = {
      {partKind::title, -21, -31, -42, 600}, {partKind::text, -14, -21, -28, 400},
      {partKind::note, -13, -19, -26, 400},  {partKind::warning, -13, -19, -26, 400},
      {partKind::label, -13, -19, -26, 600}, {partKind::field, -14, -21, -28, 400},
      {partKind::row, -14, -21, -28, 400},   {partKind::accent, -14, -21, -28, 600},
      {partKind::danger, -14, -21, -28, 600}, {partKind::plain, -14, -21, -28, 600},
      {partKind::link, -14, -21, -28, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    EXPECT_EQ(fontHeight(c.kind, 96), c.at96);
    EXPECT_EQ(fontHeight(c.kind, 144), c.at144);
    EXPECT_EQ(fontHeight(c.kind, 192), c.at192);
    EXPECT_EQ(fontFor(c.kind).weight, c.weight);
  }
  EXPECT_NE(fontKey(partKind::label), fontKey(partKind::note)) << "same size, other weight: another font";
  EXPECT_EQ(fontKey(partKind::note), fontKey(partKind::warning));
}

TEST(Layout, WrappedTextTakesItsMeasuredHeight) {
  view v = askView("", "", "", [](auto&, auto&) {});
  int32_t widthSeen = 0;
  layout(v.parts, 144, [&](partKind k, const std::string&, int32_t width) {
    widthSeen = width;
    return k == partKind::text ? 200 : 20;
  });
  EXPECT_EQ(widthSeen, 504) << "measured at the content width";
  EXPECT_EQ(v.parts[2].at.h(), 200);
  EXPECT_EQ(v.parts[3].at.T, v.parts[2].at.B + 36);
}

// A 1920 x 1080 monitor with its taskbar in each place, a second monitor left of the first, and a
// window larger than the work area.
TEST(Layout, PlacementInTheWorkArea) {
  struct Case {
    const char* name;
    rect work;
    int32_t w, h;
    point want;
  };
  const Case cases[] = {
      {"taskbar at the bottom", {0, 0, 1920, 1032}, 416, 413, {752, 247}},
      {"taskbar at the top", {0, 48, 1920, 1080}, 416, 413, {752, 295}},
      {"taskbar on the left", {62, 0, 1920, 1080}, 416, 413, {783, 266}},
      {"144 DPI window", {0, 0, 1920, 1032}, 616, 620, {652, 164}},
      {"monitor left of the main one", {-1280, 0, 0, 984}, 416, 413, {-848, 228}},
      {"window taller than the work area", {0, 0, 800, 560}, 816, 800, {-8, -96}},
  };
  for (const Case& c : cases) EXPECT_EQ(place(c.w, c.h, c.work), c.want) << c.name;
}

TEST(Behaviour, FocusEnterAndPress) {
  int dummy = 0;
  void* ctl = &dummy;
  auto run = [](const std::string&) {};
  auto p = [&](partKind k, bool control, bool withRun = true) {
    return part{.kind = k, .run = withRun && button(k) ? action(run) : action(), .win = control ? ctl : nullptr};
  };
  struct Case {
    const char* name;
    std::vector<part> parts;
    int focus, enterWithNothingFocused;
  };
  const Case cases[] = {
      {"field first", {p(partKind::title, false), p(partKind::plain, true), p(partKind::field, true)}, 2, -1},
      {"field without control", {p(partKind::field, false), p(partKind::accent, true)}, 1, 1},
      {"danger skipped", {p(partKind::danger, true), p(partKind::plain, true), p(partKind::accent, true)}, 1, 2},
      {"only danger", {p(partKind::text, false), p(partKind::danger, true)}, -1, -1},
      {"link counts", {p(partKind::link, true), p(partKind::accent, false)}, 0, 1},
      {"nothing", {}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(focusFirst(c.parts), c.focus);
    EXPECT_EQ(enterTarget(c.parts, -1), c.enterWithNothingFocused);
  }
  std::vector<part> parts{p(partKind::field, true), p(partKind::plain, true), p(partKind::accent, true),
                          p(partKind::danger, true, false)};
  EXPECT_EQ(enterTarget(parts, 1), 1) << "Enter on a focused plain button presses it";
  EXPECT_EQ(enterTarget(parts, 0), 2) << "Enter in the field presses the first accent button";
  EXPECT_TRUE(pressable(parts, 1));
  EXPECT_FALSE(pressable(parts, 0)) << "not a button";
  EXPECT_FALSE(pressable(parts, 3)) << "a button without an action";
  EXPECT_FALSE(pressable(parts, 4));
  EXPECT_FALSE(pressable(parts, -1));
  EXPECT_EQ(fieldIndex(parts), 0);
}

TEST(Text, RightToLeftDetection) {
  struct Case {
    const char* text;
    bool rtl;
  };
  const Case cases[] = {
      {"Sign in to KL&Q", false},
      {"Вход в KL&Q", false},
      {"تسجيل الدخول إلى KL&Q", true},
      {"שלום", true},                     // Hebrew, U+05E9
      {"\xEF\xAD\x90", true},             // U+FB50, Arabic presentation form
      {"\xEF\xBB\xBC", true},             // U+FEFC, the last one that counts
      {"\xEF\xBB\xBF", false},            // U+FEFF, just past it
      {"\xE0\xA3\xBF", true},             // U+08FF
      {"\xE0\xA4\x80", false},            // U+0900, Devanagari
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rtlText(c.text), c.rtl) << c.text;
    EXPECT_EQ(drawFormat(c.text, DT_CENTER_ | DT_WORDBREAK_),
              (c.rtl ? DT_RTLREADING_ : 0) | DT_NOPREFIX_ | DT_CENTER_ | DT_WORDBREAK_)
        << "always without prefixes, so \"&\" shows: " << c.text;
  }
}

// An interface written right to left mirrors the label and the row; centred texts stay centred.
TEST(Text, MirroredForRightToLeft) {
  const rect at{48, 300, 552, 339};
  rowText ltr = rowLayout(at, 144, false), rtl = rowLayout(at, 144, true);
  EXPECT_EQ(ltr.label, at);
  EXPECT_EQ(ltr.labelFormat, 0x24u);
  EXPECT_EQ(ltr.value, (rect{48 + 180, 300, 552, 339})) << "the value keeps off the label's first 120";
  EXPECT_EQ(ltr.valueFormat, 0x8026u);
  EXPECT_EQ(rtl.label, at);
  EXPECT_EQ(rtl.labelFormat, 0x26u);
  EXPECT_EQ(rtl.value, (rect{48, 300, 552 - 180, 339}));
  EXPECT_EQ(rtl.valueFormat, 0x8024u);
  EXPECT_EQ(textFormat(partKind::label, false), 0x10u);
  EXPECT_EQ(textFormat(partKind::label, true), 0x12u);
  for (partKind k : {partKind::title, partKind::text, partKind::note, partKind::warning}) {
    EXPECT_EQ(textFormat(k, false), 0x11u);
    EXPECT_EQ(textFormat(k, true), 0x11u);
  }
}

}  // namespace
}  // namespace klq::card
