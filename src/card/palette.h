// The cards' colours for the light and the dark application theme.
#pragma once

#include <cstdint>

namespace klq::card {

// 0xRRGGBB, as web colours are written.
using colour = uint32_t;
// GDI+: fully opaque ARGB.
inline uint32_t argb(colour c) { return 0xFF000000u + c; }
// GDI COLORREF: 0x00BBGGRR.
inline uint32_t gdi(colour c) { return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF); }

struct palette {
  colour back;       // card background
  colour text;       // titles, labels, row values, field text, plain button text, focus ring
  colour muted;      // paragraphs, notes, row labels
  colour field;      // inside of the input field
  colour border;     // frame of the input field
  colour accent;     // accent button; frame of the focused field
  colour accentHot;  // accent button under the pointer or pressed
  colour danger;     // danger button; warnings in the light theme
  colour dangerHot;  // danger button under the pointer or pressed
  colour plain;      // plain button
  colour plainHot;   // plain button under the pointer or pressed
  colour link;       // link text

  bool dark() const;
  // The colour of warnings: danger is too dark on the dark background.
  colour problemColour() const { return dark() ? 0xFF8787 : danger; }
  friend bool operator==(const palette&, const palette&) = default;
};

inline constexpr palette kLight{0xFFFFFF, 0x1B2A3C, 0x516278, 0xFFFFFF, 0xC3CCD6, 0x087F92,
                                0x066C7D, 0xC92A2A, 0xA82020, 0xEEF1F4, 0xE0E5EA, 0x087F92};
inline constexpr palette kDark{0x151F2C, 0xDCE1E7, 0x97A6B8, 0x1B2735, 0x3A4859, 0x0A8296,
                               0x0C95AB, 0xC53030, 0xD94444, 0x243244, 0x2E3F55, 0x3CC3D8};

inline bool palette::dark() const { return back == kDark.back; }

}  // namespace klq::card
