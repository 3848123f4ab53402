#include "base/text.h"

#include <algorithm>
#include <cstdint>

#include "base/case_tables.h"

namespace klq::base {

namespace {

constexpr bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

char32_t MapRuns(char32_t cp, const detail::CaseRun* runs, std::size_t n) {
  const detail::CaseRun* end = runs + n;
  // The last run starting at or before cp.
  const detail::CaseRun* it =
      std::upper_bound(runs, end, static_cast<uint32_t>(cp), [](uint32_t v, const detail::CaseRun& r) { return v < r.first; });
  if (it == runs) return cp;
  --it;
  if (cp > it->last || (cp - it->first) % it->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int64_t>(cp) + it->delta);
}

template <class F>
std::string MapString(std::string_view s, F map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    AppendUtf8(out, map(r.cp));
    i += r.len;
  }
  return out;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  constexpr Rune bad{kReplacementChar, 1};
  std::size_t n;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    if (!IsCont(b(i))) return bad;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, n};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (r.len == 1) return false;  // a multi-byte rune is never 1 byte long
    i += r.len;
  }
  return true;
}

std::string Printable(std::string_view s, bool lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += s[i++];
      continue;
    }
    if (b == '\n' && lines) {
      out += s[i++];
      continue;
    }
    const Rune r = b < 0x80 ? Rune{b, 1} : DecodeRune(s.substr(i));
    if (b < 0x80 || r.len == 1) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i++;
    } else if (r.cp >= 0x80 && r.cp < 0xA0) {
      out += "\\u00";
      out += kHex[r.cp >> 4];
      out += kHex[r.cp & 15];
      i += r.len;
    } else {
      out.append(s.substr(i, r.len));
      i += r.len;
    }
  }
  return out;
}

std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Rune r = DecodeRune(utf8.substr(i));
    i += r.len;
    if (r.cp >= 0x10000) {
      const char32_t v = r.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.cp));
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);  // an unpaired surrogate becomes U+FFFD
  }
  return out;
}

std::size_t Utf16Len(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Rune r = DecodeRune(utf8.substr(i));
    i += r.len;
    n += r.cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return MapRuns(cp, detail::kUpperRuns, detail::kUpperRunsSize);
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return MapRuns(cp, detail::kLowerRuns, detail::kLowerRunsSize);
}

std::string ToUpper(std::string_view s) {
  return MapString(s, [](char32_t c) { return ToUpper(c); });
}

std::string ToLower(std::string_view s) {
  return MapString(s, [](char32_t c) { return ToLower(c); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a.substr(i)), rb = DecodeRune(b.substr(j));
    if (ToUpper(ra.cp) != ToUpper(rb.cp)) return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace klq::base
