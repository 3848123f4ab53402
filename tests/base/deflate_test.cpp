#include "base/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace klq::base {
namespace {

// zlib's inflate over the whole of z; "" with a failure when the stream is not exactly one
// complete deflate stream of want bytes.
std::string Inflate(std::string_view z, size_t want) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return "";
  std::string out(want + 1, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = uInt(z.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = uInt(out.size());
  int r = inflate(&s, Z_FINISH);
  bool whole = s.avail_in == 0;
  out.resize(s.total_out);
  std::string msg = s.msg ? s.msg : "";
  inflateEnd(&s);
  EXPECT_EQ(r, Z_STREAM_END) << msg;
  EXPECT_TRUE(whole) << "bytes after the final block";
  return out;
}

// Compresses after a prefix (DeflateFast appends) and reads it back; returns the stream's size.
size_t RoundTrip(const std::string& in, const std::string& what) {
  SCOPED_TRACE(what + ", " + std::to_string(in.size()) + " bytes");
  std::string out = "prefix";
  DeflateFast(in, out);
  EXPECT_EQ(out.substr(0, 6), "prefix");
  size_t n = out.size() - 6;
  EXPECT_LE(n, DeflateBound(in.size()));
  std::string back = Inflate(std::string_view(out).substr(6), in.size());
  EXPECT_EQ(back.size(), in.size());
  EXPECT_TRUE(back == in) << "first difference at "
                          << std::mismatch(back.begin(), back.end(), in.begin(), in.end()).first - back.begin();
  return n;
}

std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::string Hex(std::mt19937_64& rng, int n) {
  std::string s(size_t(n), '0');
  for (auto& c : s) c = "0123456789abcdef"[rng() & 15];
  return s;
}

// Records shaped like the state file's: feed nodes, then placed items, in no particular order.
std::string StateJSON(size_t n) {
  std::mt19937_64 rng(3);
  std::vector<std::string> dirs;
  for (int d = 0; d < 40; d++) dirs.push_back(Hex(rng, 16));
  std::string s = "{\"nodes\":{";
  while (s.size() < n) {
    int d = int(rng() % dirs.size()), f = int(rng() % 1000);
    std::string id = Hex(rng, 16), hash = Hex(rng, 64), num = std::to_string(100000 + f).substr(1);
    if (rng() & 1)
      s += "\"" + id + "\":{\"node\":\"" + id + "\",\"parent\":\"" + dirs[size_t(d)] + "\",\"name\":\"document " +
           num + ".txt\",\"dir\":false,\"size\":" + std::to_string(1000 + f) +
           ",\"mtime\":" + std::to_string(1700000000 + f) + ",\"hash\":\"" + hash + "\",\"gone\":false},";
    else
      s += "\"n:mine:" + id + "\":{\"p\":\"Мои файлы/folder " + std::to_string(1000 + d).substr(1) +
           "/document " + num + ".txt\",\"e\":{\"Key\":\"n:mine:" + id + "\",\"Name\":\"document " + num +
           ".txt\",\"Dir\":false,\"Lazy\":false,\"Size\":" + std::to_string(1000 + f) +
           ",\"MTime\":" + std::to_string(1700000000 + f) + ",\"Hash\":\"" + hash + "\",\"Write\":true}},";
  }
  s.resize(n);
  return s;
}

// Byte k+'A' with probability 2^-(k+1): the rarer bytes want codes longer than any limit.
std::string Skewed(size_t n) {
  std::mt19937_64 rng(6);
  std::string s(n, '\0');
  for (auto& c : s) c = char('A' + std::countr_zero(rng() | (1ull << 40)));
  return s;
}

std::string English(size_t n) {
  static const char* words[] = {"the",   "a",      "file",  "is",     "never", "lost",   "or",     "silently",
                                "over",  "written", "when",  "server", "sends", "change", "folder", "sync",
                                "keeps", "its",    "state", "on",     "disk",  "and",    "reads",  "it",
                                "back",  "after",  "every", "start",  "of",    "client", "user",   "with"};
  std::mt19937 rng(5);
  std::string s;
  while (s.size() < n) {
    int k = 4 + int(rng() % 10);
    for (int i = 0; i < k; i++) {
      std::string w = words[rng() % std::size(words)];
      if (i == 0) w[0] = char(w[0] - 'a' + 'A');
      s += w;
      s += i + 1 < k ? " " : (rng() % 3 ? ". " : ".\n");
    }
  }
  s.resize(n);
  return s;
}

// Each case read back by zlib; most at no more than a size that shows the matches or the stored
// blocks at work.
TEST(Deflate, RoundTrips) {
  std::string r32k = Random(32768, 11), r32k1 = Random(32769, 12);
  const size_t stored = 6;  // a stored block's header, per 64 KiB
  struct Case {
    std::string what, in;
    size_t most = SIZE_MAX;
  } cases[] = {
      {"empty", "", 2},  // a fixed block holding only its end
      {"one byte", "x", 3},
      {"short text", "hello, hello, hello world"},
      {"one byte repeated", std::string(1 << 20, 'a'), 5000},
      {"random", Random(1 << 20, 1), (1 << 20) + 16 * stored + 8},
      {"random, one stored block less one", Random(65534, 2)},
      {"random, one stored block", Random(65535, 3)},
      {"random, one stored block and one", Random(65536, 4)},
      {"random, two stored blocks", Random(2 * 65535, 5)},
      {"random, two stored blocks and one", Random(2 * 65535 + 1, 6)},
      {"english", English(500000), 500000 / 3},
      {"skewed bytes", Skewed(1 << 20)},
      {"state", StateJSON(3 << 20), (3 << 20) * 35 / 100},
      {"repeat 32768 back", r32k + r32k, 32768 * 11 / 10},
      {"repeat 32769 back", r32k1 + r32k1},
      {"random then text", Random(100000, 7) + English(200000)},
      {"text, random, text", English(50000) + Random(70000, 8) + English(50000)},
      {"tail shorter than a word", std::string(20, 'b') + "abcdefg"},
  };
  for (auto& c : cases) EXPECT_LE(RoundTrip(c.in, c.what), c.most) << c.what;
}

// Repeats at random distances (some beyond the window) and lengths, between literals from
// alphabets of random size; sizes from a few bytes to a few hundred KiB.
TEST(Deflate, RandomStructure) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 300; round++) {
    size_t n = size_t(std::exp2(double(rng() % 1800) / 100.0));
    int alphabet = 1 + int(rng() % 256);
    int maxRun = 1 + int(rng() % 300);
    std::string s;
    while (s.size() < n) {
      if (s.empty() || rng() % 3 == 0) {
        size_t k = 1 + rng() % size_t(maxRun);
        for (size_t i = 0; i < k; i++) s += char(rng() % size_t(alphabet));
      } else {
        size_t dist = 1 + (rng() % 4 ? rng() % std::min<size_t>(s.size(), 64) : rng() % std::min<size_t>(s.size(), 40000));
        size_t len = 1 + (rng() % 8 ? rng() % 40 : rng() % 1000);
        size_t from = s.size() - dist;
        for (size_t i = 0; i < len; i++) s += s[from + i];
      }
    }
    s.resize(n);
    RoundTrip(s, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

// Fibonacci frequencies: the unlimited Huffman code of 40 symbols is 39 bits deep.
TEST(Deflate, HuffmanLengthsLimited) {
  std::vector<uint32_t> fib = {1, 1};
  while (fib.size() < 40) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  struct Case {
    std::vector<uint32_t> freq;
    int limit;
  } cases[] = {
      {fib, 15},
      {fib, 7},
      {std::vector<uint32_t>(128, 5), 7},  // as many symbols as the limit allows
      {{0, 0, 3, 0, 1, 1, 9, 0, 0, 2}, 15},
      {{1, 1}, 1},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> len(c.freq.size());
    deflate_detail::HuffmanLengths(c.freq, c.limit, len);
    double kraft = 0;
    for (size_t i = 0; i < len.size(); i++) {
      EXPECT_EQ(len[i] == 0, c.freq[i] == 0) << i;
      EXPECT_LE(len[i], c.limit) << i;
      if (len[i]) kraft += std::ldexp(1.0, -len[i]);
    }
    EXPECT_EQ(kraft, 1.0) << "the code must be complete";
  }
}

// When a Huffman code of the frequencies fits the limit, the lengths cost what it costs.
TEST(Deflate, HuffmanLengthsOptimal) {
  std::mt19937 rng(8);
  for (int round = 0; round < 50; round++) {
    std::vector<uint32_t> freq(1 + rng() % 286);
    for (auto& f : freq) f = rng() % 4 ? rng() % (1u << (rng() % 20)) : 0;
    // (weight, depth): among equal weights the shallower merges first, giving the shallowest
    // Huffman tree; the sum of merged weights is its total cost.
    using Node = std::pair<uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<>> q;
    for (auto f : freq)
      if (f) q.push({f, 0});
    if (q.size() < 2) continue;
    uint64_t huffman = 0;
    while (q.size() > 1) {
      Node a = q.top();
      q.pop();
      Node b = q.top();
      q.pop();
      huffman += a.first + b.first;
      q.push({a.first + b.first, std::max(a.second, b.second) + 1});
    }
    int depth = q.top().second;
    std::vector<uint8_t> len(freq.size());
    deflate_detail::HuffmanLengths(freq, 15, len);
    uint64_t cost = 0;
    for (size_t i = 0; i < freq.size(); i++) cost += uint64_t(freq[i]) * len[i];
    if (depth <= 15)
      EXPECT_EQ(cost, huffman) << round;
    else
      EXPECT_GT(cost, huffman) << round;
  }
}

TEST(Deflate, HuffmanLengthsOneOrNoSymbol) {
  std::vector<uint8_t> len(30);
  deflate_detail::HuffmanLengths(std::vector<uint32_t>(30, 0), 15, len);
  EXPECT_EQ(len[0] + len[1], 2);
  std::vector<uint32_t> one(30, 0);
  one[7] = 4;
  deflate_detail::HuffmanLengths(one, 15, len);
  EXPECT_EQ(len[7], 1);
  EXPECT_EQ(len[0], 1);
  EXPECT_EQ(std::count(len.begin(), len.end(), 0), 28);
}

}  // namespace
}  // namespace klq::base
