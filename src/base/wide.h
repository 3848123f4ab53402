// UTF-8 as the Windows API's wide strings (UTF-16 units in wchar_t) and back; for the Windows
// files only, where wchar_t is 16 bits.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace klq::base {

inline std::wstring Wide(std::string_view s) {
  const std::u16string u = ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string Narrow(std::wstring_view w) { return ToUtf8(std::u16string(w.begin(), w.end())); }

}  // namespace klq::base
