#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/httpdate.h"

namespace klq::server {

std::string Sha256::Sum() { return std::string(base::DigestBytes(h_.Final())); }

std::string Sha256Of(std::string_view data) { return std::string(base::DigestBytes(base::Sha256Sum(data))); }

std::string Hex(std::string_view bytes) { return base::HexEncode(bytes); }

std::string Base64Url(std::string_view bytes) { return base::kRawURLBase64.Encode(bytes); }

std::string RandomBytes(size_t n) {
  auto r = base::RandomBytes(n);
  if (!r) std::abort();  // no secrets without a random source
  return *r;
}

std::string Secret() { return Base64Url(RandomBytes(32)); }

std::string HashToken(std::string_view token) { return Hex(Sha256Of(token)); }

std::string Pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data())) != 1)
    std::abort();
  return out;
}

bool ConstantEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HttpDate(int64_t unix_seconds) { return base::FormatHTTPDate(unix_seconds); }

}  // namespace klq::server
