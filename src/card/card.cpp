#include "card/card.h"

#include "base/text.h"

namespace klq::card {

bool measured(partKind k) {
  switch (k) {
    case partKind::title:
    case partKind::text:
    case partKind::note:
    case partKind::warning:
    case partKind::label:
      return true;
    default:
      return false;
  }
}

fontSpec fontFor(partKind k) {
  switch (k) {
    case partKind::title:
      return {21, 600};
    case partKind::note:
    case partKind::warning:
      return {13, 400};
    case partKind::label:
      return {13, 600};
    case partKind::accent:
    case partKind::danger:
    case partKind::plain:
      return {14, 600};
    default:
      return {14, 400};
  }
}

namespace {

int32_t fixedHeight(partKind k) {
  switch (k) {
    case partKind::picture:
      return 72;
    case partKind::field:
      return 38;
    case partKind::row:
      return 26;
    case partKind::link:
      return 28;
    default:
      return button(k) ? 40 : 0;
  }
}

}  // namespace

laidOut layout(std::vector<part>& parts, int dpi, const measurer& measure) {
  laidOut out;
  out.controls.resize(parts.size());
  const int32_t left = px(kMargin, dpi), right = px(kMargin + kColumn, dpi), width = px(kColumn, dpi);
  int32_t y = px(kMargin, dpi);
  for (size_t i = 0; i < parts.size(); i++) {
    part& p = parts[i];
    const int32_t h = measured(p.kind) ? measure(p.kind, p.text, width) : px(fixedHeight(p.kind), dpi);
    const int32_t top = y + px(p.gap, dpi);
    p.at = {left, top, right, top + h};
    y = p.at.B;
    if (button(p.kind)) {
      out.controls[i] = p.at;
    } else if (p.kind == partKind::field) {
      // One line of the field's font, centred in the frame and kept off its rounded corners.
      const int32_t line = measure(partKind::field, "Ая", width);
      const int32_t t = p.at.T + (p.at.h() - line) / 2;
      out.controls[i] = {p.at.L + px(10, dpi), t, p.at.R - px(10, dpi), t + line};
    }
  }
  out.width = px(kClientWidth, dpi);
  out.height = y + px(kBottom, dpi);
  return out;
}

point place(int32_t width, int32_t height, const rect& work) {
  return {work.L + (work.w() - width) / 2, work.T + (work.h() - height) * 2 / 5};
}

int focusFirst(const std::vector<part>& parts) {
  for (size_t i = 0; i < parts.size(); i++)
    if (parts[i].kind == partKind::field && parts[i].win) return static_cast<int>(i);
  for (size_t i = 0; i < parts.size(); i++)
    if (button(parts[i].kind) && parts[i].kind != partKind::danger && parts[i].win) return static_cast<int>(i);
  return -1;
}

int enterTarget(const std::vector<part>& parts, int focused) {
  if (focused >= 0 && static_cast<size_t>(focused) < parts.size() && button(parts[focused].kind)) return focused;
  for (size_t i = 0; i < parts.size(); i++)
    if (parts[i].kind == partKind::accent) return static_cast<int>(i);
  return -1;
}

bool pressable(const std::vector<part>& parts, int index) {
  return index >= 0 && static_cast<size_t>(index) < parts.size() && button(parts[index].kind) &&
         static_cast<bool>(parts[index].run);
}

int fieldIndex(const std::vector<part>& parts) {
  for (size_t i = 0; i < parts.size(); i++)
    if (parts[i].kind == partKind::field) return static_cast<int>(i);
  return -1;
}

bool rtlText(std::string_view text) {
  while (!text.empty()) {
    const base::Rune r = base::DecodeRune(text);
    if ((r.cp >= 0x0590 && r.cp <= 0x08FF) || (r.cp >= 0xFB1D && r.cp <= 0xFEFC)) return true;
    text.remove_prefix(r.len ? r.len : 1);
  }
  return false;
}

uint32_t drawFormat(std::string_view text, uint32_t format) {
  if (rtlText(text)) format |= DT_RTLREADING_;
  return format | DT_NOPREFIX_;
}

uint32_t textFormat(partKind k, bool rtl) {
  switch (k) {
    case partKind::label:
      return rtl ? DT_RIGHT_ | DT_WORDBREAK_ : DT_WORDBREAK_;
    case partKind::row:
      return rtl ? DT_RIGHT_ | DT_VCENTER_ | DT_SINGLELINE_ : DT_VCENTER_ | DT_SINGLELINE_;
    default:
      return DT_CENTER_ | DT_WORDBREAK_;
  }
}

rowText rowLayout(const rect& at, int dpi, bool rtl) {
  rowText r{at, textFormat(partKind::row, rtl), at, DT_END_ELLIPSIS_ | DT_VCENTER_ | DT_SINGLELINE_};
  if (rtl) {
    r.value.R -= px(120, dpi);
  } else {
    r.value.L += px(120, dpi);
    r.valueFormat |= DT_RIGHT_;
  }
  return r;
}

}  // namespace klq::card
