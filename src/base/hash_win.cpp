// SHA-256 and random bytes over BCrypt.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/hash.h"

namespace klq::base {

namespace {

BCRYPT_ALG_HANDLE Sha256Provider() {
  // One provider for the whole process; reusable hashes keep each Final cheap.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) std::abort();
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  Impl() {
    if (BCryptCreateHash(Sha256Provider(), &h, nullptr, 0, nullptr, 0, 0) < 0) std::abort();
  }
  ~Impl() {
    if (h) BCryptDestroyHash(h);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t n) {
  auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
  while (n > 0) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(n, ULONG_MAX));
    if (BCryptHashData(impl_->h, p, part, 0) < 0) std::abort();
    p += part;
    n -= part;
  }
}

Sha256Digest Sha256::Final() {
  Sha256Digest d{};
  if (BCryptFinishHash(impl_->h, d.data(), static_cast<ULONG>(d.size()), 0) < 0) std::abort();
  // A finished hash cannot take more data: start a new one.
  BCryptDestroyHash(impl_->h);
  impl_->h = nullptr;
  if (BCryptCreateHash(Sha256Provider(), &impl_->h, nullptr, 0, nullptr, 0, 0) < 0) std::abort();
  return d;
}

Sha256Digest Sha256::Sum() const {
  BCRYPT_HASH_HANDLE copy = nullptr;
  Sha256Digest d{};
  if (BCryptDuplicateHash(impl_->h, &copy, nullptr, 0, 0) < 0 ||
      BCryptFinishHash(copy, d.data(), static_cast<ULONG>(d.size()), 0) < 0)
    std::abort();
  BCryptDestroyHash(copy);
  return d;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(n - done, ULONG_MAX));
    const NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<UCHAR*>(out.data() + done), part,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Fail(Errorf("random source: status %#x", static_cast<uint32_t>(st)));
    done += part;
  }
  return out;
}

}  // namespace klq::base
