// Hashing, encodings and random values as the server uses them: base's helpers in the shapes the
// server needs, plus the password hash and constant-time comparison.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/hash.h"

namespace klq::server {

// Streaming SHA-256 whose state can be saved and taken up again (an upload session's hash goes on
// across chunks and across restarts of the server).
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // The 32-byte digest.
  std::string Sum();
  // The state after the bytes so far, and a hash that goes on from such a state (false when the
  // text is not one: then the hash is fresh).
  std::string State() const;
  bool Resume(std::string_view state);
  // The number of bytes hashed so far.
  uint64_t Size() const;

 private:
  alignas(8) unsigned char ctx_[112];  // libcrypto's SHA256_CTX
};

std::string Sha256Of(std::string_view data);
std::string Hex(std::string_view bytes);
// Base64 URL alphabet without padding.
std::string Base64Url(std::string_view bytes);
// Random bytes from the system's cryptographic source; aborts when it fails.
std::string RandomBytes(size_t n);
// 32 random bytes as Base64 URL text: tokens, codes, session ids.
std::string Secret();
// Lower-case hex SHA-256: how tokens, codes and session ids are stored.
std::string HashToken(std::string_view token);
// PBKDF2-HMAC-SHA256, 32-byte key.
std::string Pbkdf2(std::string_view password, std::string_view salt, int iterations);
// Equal lengths and equal bytes, in time that depends on the length only.
bool ConstantEqual(std::string_view a, std::string_view b);
// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(int64_t unix_seconds);

}  // namespace klq::server
