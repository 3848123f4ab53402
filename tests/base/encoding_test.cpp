#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/hash.h"

namespace klq::base {
namespace {

TEST(Encoding, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xAB\xff", 4)), "007fabff");
  EXPECT_EQ(HexDecode("007FabfF").value(), std::string("\x00\x7f\xAB\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  for (const char* bad : {"abc", "0g", "zz", " 00"}) EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
}

TEST(Encoding, Base64Variants) {
  struct Case {
    std::string in, std, url, raw_std, raw_url;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "+/+/", "-_-_"},
      {std::string("\x00\xfb\xef", 3), "APvv", "APvv", "APvv", "APvv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kStdBase64.Encode(c.in), c.std);
    EXPECT_EQ(kURLBase64.Encode(c.in), c.url);
    EXPECT_EQ(kRawStdBase64.Encode(c.in), c.raw_std);
    EXPECT_EQ(kRawURLBase64.Encode(c.in), c.raw_url);
    EXPECT_EQ(kStdBase64.Decode(c.std).value(), c.in);
    EXPECT_EQ(kURLBase64.Decode(c.url).value(), c.in);
    EXPECT_EQ(kRawStdBase64.Decode(c.raw_std).value(), c.in);
    EXPECT_EQ(kRawURLBase64.Decode(c.raw_url).value(), c.in);
  }
  // All byte values survive, in every variant.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const Base64& b : {kStdBase64, kURLBase64, kRawStdBase64, kRawURLBase64})
    for (std::size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(b.Decode(b.Encode(all.substr(0, n))).value(), all.substr(0, n));
}

TEST(Encoding, Base64RejectsBadInput) {
  struct Case {
    const Base64& b;
    std::string in;
  };
  const Case cases[] = {
      {kStdBase64, "Zg"},        // padding missing
      {kStdBase64, "Zg="},       // padding short
      {kStdBase64, "Z==="},      // too much padding
      {kStdBase64, "Zg==Zg=="},  // padding inside
      {kStdBase64, "Zm9v\n"},    // white space
      {kStdBase64, "-_-_"},      // URL alphabet
      {kURLBase64, "+/+/"},      // standard alphabet
      {kRawURLBase64, "Zg=="},   // padding in a raw variant
      {kRawURLBase64, "Z"},      // a lone character
      {kRawURLBase64, "Zh"},     // stray bits after the last byte
      {kStdBase64, "Zm9=" },     // stray bits before the padding
      {kStdBase64, "Zm\x80v"},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.b.Decode(c.in).has_value()) << c.in;
}

TEST(Hash, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(DigestBytes(Sha256Sum("abc")).substr(0, 16)), "ba7816bf8f01cfea414140de5dae2223");
  // Streaming in uneven pieces gives the digest of the whole, and Final starts afresh.
  std::string million(1000000, 'a');
  Sha256 h;
  for (std::size_t i = 0, step = 1; i < million.size(); i += step, step = step * 3 % 9973 + 1)
    h.Update(std::string_view(million).substr(i, step));
  EXPECT_EQ(HexDigest(h.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  h.Update("abc");
  EXPECT_EQ(HexDigest(h.Final()), Sha256Hex("abc"));
  Sha256 moved = std::move(h);
  moved.Update("abc");
  EXPECT_EQ(HexDigest(moved.Final()), Sha256Hex("abc"));
}

TEST(Hash, RandomBytes) {
  const auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

}  // namespace
}  // namespace klq::base
