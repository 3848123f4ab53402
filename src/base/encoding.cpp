#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace klq::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 0xFF marks a byte outside the alphabet.
constexpr std::array<uint8_t, 256> Reverse(const char* alphabet) {
  std::array<uint8_t, 256> r{};
  for (auto& v : r) v = 0xFF;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return r;
}
constexpr auto kStdReverse = Reverse(kStdAlphabet);
constexpr auto kURLReverse = Reverse(kURLAlphabet);

Error BadBase64(std::size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0x0F];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Errorf("hex: odd length %d", text.size()));
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Errorf("hex: invalid byte at input byte %d", hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64::Encode(std::string_view bytes) const {
  const char* a = url_ ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = at(i) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63]};
    if (pad_) out += "==";
  } else if (rest == 2) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    if (pad_) out += '=';
  }
  return out;
}

Result<std::string> Base64::Decode(std::string_view text) const {
  const auto& rev = url_ ? kURLReverse : kStdReverse;
  std::size_t n = text.size();
  if (pad_) {
    if (n % 4 != 0) return Fail(BadBase64(n));
    if (n >= 1 && text[n - 1] == '=') --n;
    if (n >= 1 && text[n - 1] == '=' && n % 4 == 3) --n;
  } else if (n % 4 == 1) {
    return Fail(BadBase64(n - 1));
  }
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v == 0xFF) return Fail(BadBase64(i));
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Two or four bits may remain; they must be zero (a canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(BadBase64(n - 1));
  return out;
}

}  // namespace klq::base
