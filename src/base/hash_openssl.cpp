// SHA-256 and random bytes over OpenSSL's libcrypto.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/hash.h"

namespace klq::base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() { Reset(); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void Reset() {
    // Fails only when memory runs out; a wrong digest would be worse than stopping.
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t n) {
  if (n > 0 && EVP_DigestUpdate(impl_->ctx, data, n) != 1) std::abort();
}

Sha256Digest Sha256::Final() {
  Sha256Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &len) != 1 || len != d.size()) std::abort();
  impl_->Reset();
  return d;
}

Sha256Digest Sha256::Sum() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Sha256Digest d{};
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1 || EVP_DigestFinal_ex(copy, d.data(), &len) != 1 ||
      len != d.size())
    std::abort();
  EVP_MD_CTX_free(copy);
  return d;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const int part = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), part) != 1)
      return Fail(Errorf("random source: error %d", ERR_get_error()));
    done += static_cast<std::size_t>(part);
  }
  return out;
}

}  // namespace klq::base
