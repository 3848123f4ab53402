// Hexadecimal and Base64 encodings of bytes (held in std::string).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::base {

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Accepts either letter case; an odd length or a non-hex character is an error.
Result<std::string> HexDecode(std::string_view text);

// A Base64 variant: the standard or the URL-safe alphabet, with or without '=' padding.
// Decode accepts only the variant's own form: no foreign characters, no white space, padding
// exactly when the variant pads, and zero bits after the last byte.
class Base64 {
 public:
  constexpr Base64(bool url, bool pad) : url_(url), pad_(pad) {}
  std::string Encode(std::string_view bytes) const;
  Result<std::string> Decode(std::string_view text) const;

 private:
  bool url_;
  bool pad_;
};

inline constexpr Base64 kStdBase64{false, true};
inline constexpr Base64 kURLBase64{true, true};
inline constexpr Base64 kRawStdBase64{false, false};
inline constexpr Base64 kRawURLBase64{true, false};

}  // namespace klq::base
