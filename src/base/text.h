// UTF-8 text, its UTF-16 form and simple Unicode case mapping.
//
// An invalid UTF-8 byte (a stray continuation byte, a truncated or overlong sequence, an encoded
// surrogate, a value above U+10FFFF) reads as one U+FFFD per byte. An unpaired surrogate in UTF-16
// reads as U+FFFD.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace klq::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at the start of s and the number of bytes it takes (1 for an invalid byte, which
// gives U+FFFD). s must not be empty.
struct Rune {
  char32_t cp;
  std::size_t len;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of cp; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

bool ValidUtf8(std::string_view s);
// The text with control characters written out, so that a terminal or a log shows it as it is and
// takes nothing in it as a command: C0 and DEL as \xNN, C1 as \u00NN, and each byte of invalid
// UTF-8 as \xNN. lines keeps line feeds, for texts of several lines.
std::string Printable(std::string_view s, bool lines = false);

std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);
// The number of UTF-16 units of ToUtf16(utf8), as Windows counts name lengths.
std::size_t Utf16Len(std::string_view utf8);

// Simple (one to one) case mappings; code points without a mapping map to themselves.
char32_t ToUpper(char32_t cp);
char32_t ToLower(char32_t cp);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

// Names compared as Windows compares them: both sides upper-cased per code point.
// FoldKey gives the form to use as a map key; EqualFold(a, b) == (FoldKey(a) == FoldKey(b)).
inline std::string FoldKey(std::string_view s) { return ToUpper(s); }
bool EqualFold(std::string_view a, std::string_view b);

// File system paths from and to UTF-8 (on Windows the path is held in UTF-16).
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& p);

}  // namespace klq::base
