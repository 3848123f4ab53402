// SHA-256 and the system's cryptographic random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::base {

using Sha256Digest = std::array<uint8_t, 32>;

// Streaming SHA-256: Update any number of times, then Final. Final starts the hash afresh.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t n);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  Sha256Digest Final();
  // The digest of the bytes so far; the hash goes on as if it had not been asked.
  Sha256Digest Sum() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

Sha256Digest Sha256Sum(std::string_view bytes);
// The digest's bytes, for encoding a part of it (HexEncode(DigestBytes(d).substr(0, 16))).
inline std::string_view DigestBytes(const Sha256Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}
// Lower-case hexadecimal digest, as content hashes are written.
std::string HexDigest(const Sha256Digest& d);
inline std::string Sha256Hex(std::string_view bytes) { return HexDigest(Sha256Sum(bytes)); }

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(std::size_t n);

}  // namespace klq::base
