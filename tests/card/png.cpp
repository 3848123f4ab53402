/*
 * Turns RGB images into PNG bytes and back, with zlib doing the compression. Encoding puts a
 * filter byte of 0 in front of each row, compresses the rows as one stream and stores it in a
 * single IDAT between IHDR and IEND. Decoding walks the chunks, joins the IDAT data, inflates it
 * in one call and then undoes the row filters from top to bottom, because a row may be predicted
 * from the one above it.
 */
#include "card/png.h"

#include <zlib.h>

#include <cstdlib>

namespace klq::card::testing {

namespace {

void be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s & 0xFF));
}

uint32_t rd32(const std::string& d, size_t at) {
  uint32_t v = 0;
  // Without the unsigned cast, a byte from 0x80 up could be sign-extended and overwrite the higher
  // bits.
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}

void chunk(std::string& out, const char* type, const std::string& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  // The length counts the data alone, but the CRC covers type and data, so the two are joined
  // first.
  std::string body = std::string(type, 4) + data;
  out += body;
  be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

int paeth(int a, int b, int c) {
  // Ties go to a, then b. With a = 10, b = 20, c = 15, p is 15 and the distances are 5, 5 and 0,
  // so c wins.
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

std::string encodePNG(const image& im) {
  std::string raw;
  raw.reserve(static_cast<size_t>(im.h) * (im.w * 3 + 1));
  for (int y = 0; y < im.h; y++) {
    raw.push_back(0);
    raw.append(reinterpret_cast<const char*>(im.at(0, y)), static_cast<size_t>(im.w) * 3);
  }
  // n starts as the worst-case size; compress2 replaces it with the real one, to which z is then
  // cut.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  z.resize(n);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(im.w));
  be32(ihdr, static_cast<uint32_t>(im.h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlacing
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

std::optional<image> decodePNG(const std::string& d) {
  // 33 is the 8-byte signature plus a whole IHDR chunk: 12 bytes of framing and 13 of data.
  if (d.size() < 33 || d.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return std::nullopt;
  image im;
  int channels = 0;
  std::string z;
  for (size_t at = 8; at + 12 <= d.size();) {
    const uint32_t len = rd32(d, at);
    const std::string type = d.substr(at + 4, 4);
    if (at + 12 + len > d.size()) return std::nullopt;
    const std::string data = d.substr(at + 8, len);
    if (type == "IHDR") {
      im.w = static_cast<int>(rd32(data, 0));
      im.h = static_cast<int>(rd32(data, 4));
      if (data[8] != 8 || data[12] != 0) return std::nullopt;
      channels = data[9] == 2 ? 3 : data[9] == 6 ? 4 : 0;
      if (!channels) return std::nullopt;
    } else if (type == "IDAT") {
      z += data;
    }
    at += 12 + len;
  }
  if (!channels || im.w <= 0 || im.h <= 0) return std::nullopt;
  const size_t stride = static_cast<size_t>(im.w) * channels;
  // Each row carries one filter byte: a 2 by 2 RGBA image inflates to (8 + 1) * 2 = 18 bytes.
  uLongf n = static_cast<uLongf>((stride + 1) * im.h);
  std::string raw(n, '\0');
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &n, reinterpret_cast<const Bytef*>(z.data()),
                 static_cast<uLong>(z.size())) != Z_OK ||
      n != raw.size())
    return std::nullopt;
  // The row above the first one counts as zeros.
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  im.rgb.resize(static_cast<size_t>(im.w) * im.h * 3);
  for (int y = 0; y < im.h; y++) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(raw.data()) + y * (stride + 1);
    const int f = row[0];
    for (size_t i = 0; i < stride; i++) {
      const int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0, b = prev[i],
                c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      const int pred = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : f == 4 ? paeth(a, b, c) : 0;
      // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
      cur[i] = static_cast<uint8_t>(row[1 + i] + pred);
    }
    // Copies three of the channels, so alpha is dropped.
    for (int x = 0; x < im.w; x++)
      for (int k = 0; k < 3; k++) im.at(x, y)[k] = cur[static_cast<size_t>(x) * channels + k];
    prev.swap(cur);
  }
  return im;
}

}  // namespace klq::card::testing
