#include "base/hash.h"

#include "base/encoding.h"

namespace klq::base {

Sha256Digest Sha256Sum(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.Final();
}

std::string HexDigest(const Sha256Digest& d) {
  return HexEncode(DigestBytes(d));
}

}  // namespace klq::base
