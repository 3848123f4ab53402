// Hashes one file with our Sha256 and prints "<hex digest> <bytes> <seconds>"; sha256.sh compares
// the rate with `openssl dgst -sha256` on the same file.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/hash.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256_bench FILE\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::vector<char> buf(1 << 20);
  klq::base::Sha256 h;
  uint64_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    h.Update(buf.data(), n);
    total += n;
  }
  const std::string hex = klq::base::HexDigest(h.Final());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) {
    std::fprintf(stderr, "%s: read error\n", argv[1]);
    return 1;
  }
  std::printf("%s %llu %.6f\n", hex.c_str(), static_cast<unsigned long long>(total), secs);
  return 0;
}
