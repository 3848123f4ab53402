// The state file's deflate encoder: zlib inflates exactly the bytes that went in, within the
// bound the encoder promises; and its length-limited Huffman codes are complete prefix codes.
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/deflate.h"
#include "tests/fuzz/input.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "deflate fuzz: %s\n", what);
  std::abort();
}

std::string inflateRaw(const std::string& packed, size_t want) {
  z_stream z{};
  check(inflateInit2(&z, -15) == Z_OK, "inflateInit2");
  std::string out(want + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = uInt(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int r = inflate(&z, Z_FINISH);
  check(r == Z_STREAM_END, "zlib does not read the stream to its end");
  check(z.avail_in == 0, "bytes after the final block");
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// The input as the encoder's text: taken as it is, or its pieces repeated to a larger size with
// small changes, so that inputs reach past the window and the block limits.
std::string textOf(klq::fuzz::Input& in) {
  uint8_t mode = in.byte();
  if ((mode & 3) != 3) return in.rest();
  size_t size = size_t(in.below(20) + 1) * 16384;  // up to 320 KiB: several blocks
  std::string piece = in.rest();
  if (piece.empty()) return std::string(size, char(mode));
  std::string out;
  out.reserve(size);
  uint32_t x = mode;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    size_t from = (x >> 8) % piece.size();
    out.append(piece, from, piece.size() - from);
    if (x & 0x80000000u) out += char(x >> 16);  // a changed byte now and then
  }
  out.resize(size);
  return out;
}

void huffman(klq::fuzz::Input& in) {
  size_t n = size_t(in.below(300) + 1);
  int limit = int(in.below(15) + 1);
  std::vector<uint32_t> freq(n);
  size_t used = 0;
  for (auto& f : freq) {
    uint8_t b = in.byte();
    f = b < 128 ? 0 : (b & 0x40 ? uint32_t(b) << (b & 15) : b & 3);
    if (f) used++;
  }
  if ((size_t(1) << limit) < used) return;  // no code of that limit exists
  std::vector<uint8_t> len(n);
  klq::base::deflate_detail::HuffmanLengths(freq, limit, len);
  // Kraft's sum, in units of 2^-limit: at most one, exactly one when two or more symbols occur.
  uint64_t kraft = 0, coded = 0;
  for (size_t i = 0; i < n; i++) {
    check(len[i] <= limit, "a code longer than the limit");
    check(freq[i] == 0 || len[i] > 0, "a used symbol without a code");
    if (len[i]) kraft += uint64_t(1) << (limit - len[i]), coded++;
  }
  check(kraft <= (uint64_t(1) << limit), "not a prefix code");
  if (coded >= 2) check(kraft == (uint64_t(1) << limit), "an incomplete code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  klq::fuzz::Input in(data, size);
  if (size > 0 && data[0] == 'H') {
    in.byte();
    huffman(in);
    return 0;
  }
  std::string text = textOf(in);
  std::string out = "prefix";  // the encoder appends
  klq::base::DeflateFast(text, out);
  check(out.compare(0, 6, "prefix") == 0, "the bytes before the stream changed");
  std::string packed = out.substr(6);
  check(packed.size() <= klq::base::DeflateBound(text.size()), "more than DeflateBound");
  check(inflateRaw(packed, text.size()) == text, "zlib inflates other bytes");
  return 0;
}
