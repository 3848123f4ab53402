#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/gzip.h"

namespace klq::base {
namespace {

// Compressible but not trivial: words drawn from a small set, with some random bytes.
std::string Sample(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  const char* words[] = {"placed ", "feed ", "Общие папки ", "{\"p\":", "\x01\xff", "zz "};
  std::string s;
  while (s.size() < n) {
    if (rng() % 8 == 0)
      s.push_back(static_cast<char>(rng()));
    else
      s += words[rng() % 6];
  }
  s.resize(n);
  return s;
}

TEST(Gzip, RoundTripAtEveryLevel) {
  const std::string data = Sample(200000);
  for (int level : {kGzipDefaultLevel, 0, kGzipFastest, 5, kGzipBest}) {
    auto z = GzipCompress(data, level);
    ASSERT_TRUE(z.has_value()) << level;
    EXPECT_TRUE(IsGzip(*z));
    if (level != 0) {
      EXPECT_LT(z->size(), data.size() / 2) << level;
    }
    auto back = GzipDecompress(*z);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(GzipDecompress(GzipCompress("").value()).value(), "");
  EXPECT_FALSE(GzipCompress("x", 10).has_value());
  EXPECT_FALSE(IsGzip("{\"roots\":{}}"));
}

TEST(Gzip, TruncatedOrDamagedInputIsAnError) {
  const std::string data = Sample(5000);
  const std::string z = GzipCompress(data, kGzipFastest).value();
  for (std::size_t cut = 0; cut < z.size(); ++cut)
    EXPECT_FALSE(GzipDecompress(z.substr(0, cut)).has_value()) << "cut at " << cut;
  // A flipped bit anywhere (header, body, CRC, length) is noticed.
  for (std::size_t at : {std::size_t(0), std::size_t(3), z.size() / 2, z.size() - 6, z.size() - 1}) {
    std::string bad = z;
    bad[at] ^= 0x10;
    EXPECT_FALSE(GzipDecompress(bad).has_value()) << "flip at " << at;
  }
  EXPECT_FALSE(GzipDecompress(z + "junk").has_value());
  EXPECT_FALSE(GzipDecompress("{\"roots\":{}}").has_value());
}

TEST(Gzip, ConcatenatedMembers) {
  const std::string z = GzipCompress("one ").value() + GzipCompress("").value() + GzipCompress("two").value();
  EXPECT_EQ(GzipDecompress(z).value(), "one two");
}

TEST(Gzip, StreamingWriterAndReader) {
  const std::string data = Sample(3 << 20, 7);
  std::string z;
  int sink_calls = 0;
  GzipWriter w(
      [&](std::string_view b) {
        ++sink_calls;
        z.append(b);
        return Error();
      },
      kGzipFastest);
  for (std::size_t i = 0; i < data.size(); i += 10007) ASSERT_FALSE(w.Write(std::string_view(data).substr(i, 10007)));
  ASSERT_FALSE(w.Close());
  EXPECT_GT(sink_calls, 1) << "output is passed on as it is made, not held whole";
  EXPECT_EQ(GzipDecompress(z).value(), data);

  // The reader, fed in small uneven pieces and read in small uneven pieces.
  std::size_t pos = 0;
  GzipReader r([&](char* buf, std::size_t n) -> Result<std::size_t> {
    if (pos == z.size()) return Fail(ErrEOF);
    const std::size_t k = std::min({n, z.size() - pos, std::size_t(1 + pos % 997)});
    z.copy(buf, k, pos);
    pos += k;
    return k;
  });
  std::string out;
  char buf[4096];
  for (std::size_t ask = 1;; ask = ask % 4096 + 1) {
    auto n = r.Read(buf, ask);
    if (!n) {
      ASSERT_EQ(n.error(), ErrEOF) << n.error().Message();
      break;
    }
    ASSERT_GT(*n, 0u);
    out.append(buf, *n);
  }
  EXPECT_EQ(out, data);
  EXPECT_EQ(r.Read(buf, sizeof buf).error(), ErrEOF) << "the end stays the end";
}

TEST(Gzip, StreamErrorsPassThrough) {
  const Error disk_full = New("disk full");
  GzipWriter w([&](std::string_view) { return disk_full; }, kGzipBest);
  Error e = w.Write(Sample(1 << 20));
  if (!e) e = w.Close();
  EXPECT_TRUE(Is(e, disk_full));
  EXPECT_TRUE(Is(w.Close(), disk_full)) << "a failed writer stays failed";

  const Error broken = New("connection reset");
  const std::string z = GzipCompress(Sample(100000)).value();
  bool first = true;
  GzipReader r([&](char* buf, std::size_t n) -> Result<std::size_t> {
    if (!first) return Fail(broken);
    first = false;
    const std::size_t k = std::min(n, z.size() / 2);
    z.copy(buf, k);
    return k;
  });
  char buf[1 << 16];
  Result<std::size_t> got;
  while ((got = r.Read(buf, sizeof buf))) {
  }
  EXPECT_TRUE(Is(got.error(), broken)) << got.error().Message();
}

}  // namespace
}  // namespace klq::base
