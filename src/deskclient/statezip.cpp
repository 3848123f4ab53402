// The state file's gzip: one member per 8 MiB of JSON, compressed and decompressed on several
// threads. Each member names its own length in a header field ("KQ"), so that a reader finds all
// members without inflating them first; any gzip reader still reads the file whole, and a file
// without the field is read one member after the other.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/deflate.h"
#include "base/gzip.h"
#include "deskclient/engine.h"
#include "deskclient/parallel.h"

namespace klq::dc {

namespace {

constexpr size_t kChunk = 8 << 20;
constexpr size_t kHeader = 10 + 2 + 4 + 8;  // fixed part, XLEN, subfield head, member length

void le(std::string& o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) o += char((v >> (8 * i)) & 0xFF);
}

uint64_t rle(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// One gzip member of the bytes, at the fastest level: the header, our deflate stream, the trailer.
bool member(std::string_view in, std::string& out) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(in.data()), uInt(in.size()));
  out.clear();
  out.reserve(kHeader + base::DeflateBound(in.size()) + 8);
  out.append("\x1f\x8b\x08\x04", 4);  // gzip, deflate, FEXTRA
  le(out, 0, 4);                       // no time
  out += char(4);                      // fastest
  out += char(255);                    // unknown system
  le(out, 12, 2);                      // XLEN
  out += "KQ";
  le(out, 8, 2);
  le(out, 0, 8);  // the member's length, once known
  base::DeflateFast(in, out);
  le(out, crc, 4);
  le(out, in.size() & 0xFFFFFFFF, 4);
  uint64_t len = out.size();
  for (int i = 0; i < 8; i++) out[kHeader - 8 + size_t(i)] = char((len >> (8 * i)) & 0xFF);
  return true;
}

}  // namespace

Result<std::string> packState(std::string_view json) { return packState(std::vector<std::string_view>{json}); }

Result<std::string> packState(const std::vector<std::string_view>& pieces) {
  std::vector<std::string_view> chunks;
  for (auto piece : pieces)
    for (size_t at = 0; at < piece.size(); at += kChunk) chunks.push_back(piece.substr(at, kChunk));
  if (chunks.empty()) chunks.push_back({});  // an empty text is one empty member
  std::vector<std::string> parts(chunks.size());
  std::atomic<bool> ok{true};
  parallel(chunks.size(), [&](size_t i) {
    if (!member(chunks[i], parts[i])) ok = false;
  });
  if (!ok) return Fail(base::New("compressing the state failed"));
  size_t total = 0;
  for (auto& p : parts) total += p.size();
  std::string out;
  out.reserve(total);
  for (auto& p : parts) {
    out += p;
    p.clear();
    p.shrink_to_fit();
  }
  return out;
}

Result<std::string> unpackState(std::string_view data) {
  struct span {
    size_t at, len, outAt, outLen;
  };
  std::vector<span> members;
  size_t outTotal = 0;
  for (size_t at = 0; at < data.size();) {
    auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    size_t left = data.size() - at;
    if (left < kHeader + 8 || p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || p[3] != 4 || rle(p + 10, 2) != 12 ||
        p[12] != 'K' || p[13] != 'Q' || rle(p + 14, 2) != 8)
      return base::GzipDecompress(data);  // not ours: read it member after member
    size_t len = rle(p + 16, 8);
    if (len < kHeader + 8 || len > left) return Fail(base::New("the state file is cut short"));
    size_t size = rle(p + len - 4, 4);
    members.push_back({at, len, outTotal, size});
    outTotal += size;
    at += len;
  }
  std::string out(outTotal, '\0');
  std::atomic<bool> ok{true};
  parallel(members.size(), [&](size_t i) {
    const span& m = members[i];
    auto* p = reinterpret_cast<const unsigned char*>(data.data() + m.at);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
      ok = false;
      return;
    }
    z.next_in = const_cast<Bytef*>(p + kHeader);
    z.avail_in = uInt(m.len - kHeader - 8);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + m.outAt);
    z.avail_out = uInt(m.outLen);
    int r = inflate(&z, Z_FINISH);
    bool good = r == Z_STREAM_END && z.total_out == m.outLen;
    inflateEnd(&z);
    if (!good || crc32(0, reinterpret_cast<const Bytef*>(out.data() + m.outAt), uInt(m.outLen)) !=
                     rle(p + m.len - 8, 4))
      ok = false;
  });
  if (!ok) return Fail(base::New("the state file is damaged"));
  return out;
}

}  // namespace klq::dc
