#include "crypto.h"

// The plain SHA-256 interface gives a state that can be saved; libcrypto 3 calls it deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include <cstdlib>

#include "base/encoding.h"
#include "base/httpdate.h"

namespace klq::server {

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

namespace {
constexpr char kStateTag[] = "sha256-state-1:";
SHA256_CTX* CtxOf(unsigned char* p) { return reinterpret_cast<SHA256_CTX*>(p); }
}  // namespace

Sha256::Sha256() { SHA256_Init(CtxOf(ctx_)); }

void Sha256::Update(std::string_view data) { SHA256_Update(CtxOf(ctx_), data.data(), data.size()); }

std::string Sha256::Sum() {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256_Final(d, CtxOf(ctx_));
  SHA256_Init(CtxOf(ctx_));
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string Sha256::State() const {
  return std::string(kStateTag) + std::string(reinterpret_cast<const char*>(ctx_), sizeof(SHA256_CTX));
}

bool Sha256::Resume(std::string_view state) {
  const size_t tag = sizeof kStateTag - 1;
  if (state.size() != tag + sizeof(SHA256_CTX) || state.substr(0, tag) != kStateTag) {
    SHA256_Init(CtxOf(ctx_));
    return false;
  }
  std::memcpy(ctx_, state.data() + tag, sizeof(SHA256_CTX));
  return true;
}

uint64_t Sha256::Size() const {
  const SHA256_CTX* c = reinterpret_cast<const SHA256_CTX*>(ctx_);
  return ((uint64_t(c->Nh) << 32) | c->Nl) / 8;
}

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
