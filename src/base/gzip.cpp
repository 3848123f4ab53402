#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "base/deflate.h"
#include "base/format.h"

namespace klq::base {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// zlib counts in uInt; larger buffers go in pieces.
constexpr std::size_t kMaxPiece = 1u << 30;

Error ZError(const char* what, int code, const z_stream& z) {
  return Errorf("gzip: %s: %s", what, z.msg ? z.msg : zError(code));
}

}  // namespace

bool IsGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F && static_cast<unsigned char>(data[1]) == 0x8B;
}

// --- writer ---

struct GzipWriter::Impl {
  z_stream z{};
  GzipSink sink;
  Error err;  // sticky: the first failure
  bool open = false;
  bool closed = false;
  std::string out = std::string(kChunk, '\0');

  Impl(GzipSink s, int level) : sink(std::move(s)) {
    if (level < -1 || level > 9) {
      err = Errorf("gzip: invalid compression level %d", level);
      return;
    }
    const int rc = deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      err = ZError("init", rc, z);
      return;
    }
    open = true;
  }
  ~Impl() {
    if (open) deflateEnd(&z);
  }

  Error Pump(int flush) {
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return ZError("compress", rc, z);
      const std::size_t have = out.size() - z.avail_out;
      if (have > 0)
        KLQ_TRY(sink(std::string_view(out.data(), have)));
      if (rc == Z_STREAM_END) return {};
    } while (z.avail_out == 0 || (flush == Z_FINISH));
    return {};
  }
};

GzipWriter::GzipWriter(GzipSink sink, int level) : impl_(std::make_unique<Impl>(std::move(sink), level)) {}
GzipWriter::~GzipWriter() = default;
GzipWriter::GzipWriter(GzipWriter&&) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&&) noexcept = default;

Error GzipWriter::Write(std::string_view data) {
  Impl& s = *impl_;
  if (s.err) return s.err;
  if (s.closed) return New("gzip: write after close");
  while (!data.empty()) {
    const std::size_t piece = std::min(data.size(), kMaxPiece);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.z.avail_in = static_cast<uInt>(piece);
    if ((s.err = s.Pump(Z_NO_FLUSH))) return s.err;
    data.remove_prefix(piece);
  }
  return {};
}

Error GzipWriter::Close() {
  Impl& s = *impl_;
  if (s.err) return s.err;
  if (s.closed) return {};
  s.closed = true;
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  return s.err = s.Pump(Z_FINISH);
}

// --- reader ---

struct GzipReader::Impl {
  z_stream z{};
  GzipSource source;
  Error err;  // sticky: ErrEOF at the end, or the first failure
  bool open = false;
  bool input_done = false;
  bool member_done = false;  // the last member ended; more input must be another member
  std::string in = std::string(kChunk, '\0');

  explicit Impl(GzipSource s) : source(std::move(s)) {
    const int rc = inflateInit2(&z, 15 + 16);
    if (rc != Z_OK) {
      err = ZError("init", rc, z);
      return;
    }
    open = true;
  }
  ~Impl() {
    if (open) inflateEnd(&z);
  }

  // Refills the input when it is empty; false at the end of the input.
  Result<bool> Fill() {
    if (z.avail_in > 0) return true;
    if (input_done) return false;
    auto n = source(in.data(), in.size());
    if (!n) {
      if (Is(n.error(), ErrEOF)) {
        input_done = true;
        return false;
      }
      return Fail(n.error());
    }
    if (*n == 0) {
      input_done = true;
      return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(*n);
    return true;
  }

  Result<std::size_t> Read(char* buf, std::size_t n) {
    if (err) return Fail(err);
    if (n == 0) return 0;
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(std::min(n, kMaxPiece));
    for (;;) {
      auto more = Fill();
      if (!more) return Fail(err = more.error());
      if (member_done) {
        if (!*more) return Fail(err = ErrEOF);
        // Another member follows.
        member_done = false;
        inflateReset(&z);
      }
      // Called without input too: zlib may still hold output from the last call.
      const int rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t got = std::min(n, kMaxPiece) - z.avail_out;
      if (rc == Z_STREAM_END) {
        member_done = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(err = ZError("decompress", rc, z));
      }
      if (got > 0) return got;
      if (!member_done && !*more && z.avail_in == 0)
        return Fail(err = New("gzip: unexpected end of compressed data"));
    }
  }
};

GzipReader::GzipReader(GzipSource source) : impl_(std::make_unique<Impl>(std::move(source))) {}
GzipReader::~GzipReader() = default;
GzipReader::GzipReader(GzipReader&&) noexcept = default;
GzipReader& GzipReader::operator=(GzipReader&&) noexcept = default;

Result<std::size_t> GzipReader::Read(char* buf, std::size_t n) { return impl_->Read(buf, n); }

// --- whole buffers ---

Result<std::string> GzipCompress(std::string_view data, int level) {
  std::string out;
  GzipWriter w(
      [&](std::string_view b) {
        out.append(b);
        return Error();
      },
      level);
  KLQ_TRY(w.Write(data));
  KLQ_TRY(w.Close());
  return out;
}

Result<std::string> GzipDecompress(std::string_view data) {
  GzipReader r([&](char* buf, std::size_t n) -> Result<std::size_t> {
    const std::size_t k = std::min(n, data.size());
    std::copy_n(data.data(), k, buf);
    data.remove_prefix(k);
    return k;
  });
  std::string out;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) {
      if (n.error() == ErrEOF) return out;
      return Fail(n.error());
    }
    out.append(buf.data(), *n);
  }
}

// --- series of sized members ---

namespace {

constexpr size_t kFixed = 10 + 2 + 4 + 8;  // fixed part, XLEN, subfield head, member length

void le(std::string& o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) o += char((v >> (8 * i)) & 0xFF);
}

uint64_t rle(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void AppendSizedMember(std::string_view data, std::string_view id, std::string_view tag, std::string& out) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
  const size_t start = out.size();
  out.reserve(start + kFixed + tag.size() + DeflateBound(data.size()) + 8);
  out.append("\x1f\x8b\x08\x04", 4);  // gzip, deflate, FEXTRA
  le(out, 0, 4);                       // no time
  out += char(4);                      // the fastest level
  out += char(255);                    // unknown system
  le(out, 12 + tag.size(), 2);         // XLEN
  out.append(id.data(), 2);
  le(out, 8 + tag.size(), 2);
  le(out, 0, 8);  // the member's length, once known
  out += tag;
  DeflateFast(data, out);
  le(out, crc, 4);
  le(out, data.size() & 0xFFFFFFFF, 4);
  const uint64_t len = out.size() - start;
  for (int i = 0; i < 8; i++) out[start + kFixed - 8 + size_t(i)] = char((len >> (8 * i)) & 0xFF);
}

Result<bool> SizedMembers(std::string_view data, std::string_view id, std::vector<SizedMember>& out) {
  out.clear();
  for (size_t at = 0; at < data.size();) {
    auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    const size_t left = data.size() - at;
    if (left < kFixed + 8 || p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || p[3] != 4 || p[12] != uint8_t(id[0]) ||
        p[13] != uint8_t(id[1]))
      return false;
    const size_t xlen = rle(p + 10, 2), sub = rle(p + 14, 2);
    if (xlen < 12 || sub != xlen - 4) return false;
    const size_t head = 12 + xlen, len = rle(p + 16, 8);
    if (len < head + 8 || len > left) return Fail(Errorf("gzip: the member at byte %d is cut short", at));
    // The stored length is only believed as far as the member's bytes could make it: a damaged
    // one must not make the reader reserve gigabytes.
    const size_t size = rle(p + len - 4, 4);
    if (size > InflatedBound(len - head - 8))
      return Fail(Errorf("gzip: the member at byte %d claims %d bytes from %d", at, size, len - head - 8));
    out.push_back({at, len, head, size, std::string_view(data.data() + at + kFixed, head - kFixed)});
    at += len;
  }
  return true;
}

bool InflateSizedMember(std::string_view data, const SizedMember& m, char* out) {
  auto* p = reinterpret_cast<const unsigned char*>(data.data() + m.at);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(p + m.head);
  z.avail_in = uInt(m.len - m.head - 8);
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = uInt(m.size);
  const int r = inflate(&z, Z_FINISH);
  const bool good = r == Z_STREAM_END && z.total_out == m.size;
  inflateEnd(&z);
  return good && crc32(0, reinterpret_cast<const Bytef*>(out), uInt(m.size)) == rle(p + m.len - 8, 4);
}

}  // namespace klq::base
