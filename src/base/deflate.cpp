// Raw deflate, tuned for speed on large JSON texts whose records mix repeated structure with
// runs of random hex digits (ids, hashes).
//
// Parsing is greedy LZ77 over a single-entry hash table of 6-byte sequences (shorter matches
// rarely pay for their distance here). Runs without a match are searched with a growing step:
// random hex never repeats, and a match found after a skip is extended backwards, so little is
// lost. The parse of a block is kept as (literal count, length, distance) triples whose literals
// stay in the input; the block is then written with its own length-limited Huffman codes, with
// the fixed codes, or stored, whichever is smallest.
#include "base/deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace klq::base {

static_assert(std::endian::native == std::endian::little, "word loads and the bit writer assume little endian");

namespace {

constexpr size_t kWindow = 32768;
constexpr int kMinMatch = 6;
constexpr int kHashBits = 15;
constexpr size_t kMaxSeqs = 1 << 15;  // triples per block
constexpr size_t kMaxPieces = 64;  // triples one match may take
constexpr size_t kMaxLits = 2 * 65535 - 64;  // literals per block: random bytes fill two stored blocks
constexpr unsigned kSkipShift = 1;  // the search step grows by one every 2^kSkipShift misses
constexpr size_t kMaxStep = 8;
constexpr size_t kTail = 8;  // the last bytes start no match: the search loads 8 bytes
constexpr size_t kStoredMax = 65535;

constexpr int kLitSyms = 286;
constexpr int kDistSyms = 30;
constexpr int kCodeLenSyms = 19;
constexpr int kEndOfBlock = 256;
constexpr int kLitLimit = 14;  // not the format's 15: four literals fit between two flushes

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLenOrder[kCodeLenSyms] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length 3..258 to its symbol less 257. 258 has a symbol of its own although 284's range
// would reach it.
constexpr auto kLenSym = [] {
  std::array<uint8_t, 259> t{};
  for (int s = 0; s < 28; s++)
    for (int l = kLenBase[s]; l < kLenBase[s + 1]; l++) t[size_t(l)] = uint8_t(s);
  t[258] = 28;
  return t;
}();

int distSym(uint32_t d) {
  uint32_t x = d - 1;
  if (x < 4) return int(x);
  int n = std::bit_width(x) - 1;
  return 2 * n + int((x >> (n - 1)) & 1);
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t hashOf(uint64_t v) {
  return uint32_t(((v << (64 - 8 * kMinMatch)) * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
}

struct Seq {
  uint32_t lit;   // literals before the match
  uint16_t len;   // 0: literals only, at the end of a block
  uint16_t dist;
};

struct Code {
  uint32_t bits;
  uint32_t n;
};

// Canonical codes for the lengths, bit-reversed: deflate sends Huffman codes from their top bit
// while the writer fills bytes from their low bit.
void canonical(const uint8_t* len, int n, Code* code) {
  uint32_t count[16] = {}, next[16] = {};
  for (int i = 0; i < n; i++) count[len[i]]++;
  count[0] = 0;
  uint32_t c = 0;
  for (int b = 1; b < 16; b++) {
    c = (c + count[b - 1]) << 1;
    next[b] = c;
  }
  for (int i = 0; i < n; i++) {
    uint32_t l = len[i], v = l ? next[l]++ : 0, r = 0;
    for (uint32_t k = 0; k < l; k++) r |= ((v >> k) & 1) << (l - 1 - k);
    code[i] = {r, l};
  }
}

// A 64-bit little-endian bit writer. Stores write 8 bytes; the buffer keeps 8 bytes of room.
// Between flushes at most 56 bits may be put.
struct Bits {
  uint64_t buf = 0;
  unsigned n = 0;
  uint8_t* p = nullptr;

  void put(uint64_t v, unsigned k) {
    buf |= v << n;
    n += k;
  }
  void put(const Code& c) { put(c.bits, c.n); }
  void flush() {
    std::memcpy(p, &buf, 8);
    p += n >> 3;
    buf >>= n & 56;
    n &= 7;
  }
  void align() {
    n = (n + 7) & ~7u;
    flush();
  }
};

// One code-length symbol of a dynamic block header, with its extra bits.
struct CL {
  uint8_t sym, extra;
};

class Encoder {
 public:
  explicit Encoder(std::string_view in)
      : in_(reinterpret_cast<const uint8_t*>(in.data())), n_(in.size()), table_(new uint16_t[1 << kHashBits]()) {
    seqs_.reset(new Seq[kMaxSeqs + kMaxPieces + 1]);
  }

  // Writes the stream to out, which has room for DeflateBound bytes; returns its length.
  size_t run(uint8_t* out) {
    w_.p = out;
    size_t at = 0;
    for (;;) {
      size_t end = parse(at);
      block(at, end, end == n_);
      if (end == n_) break;
      at = end;
    }
    std::memcpy(w_.p, &w_.buf, 8);
    w_.p += (w_.n + 7) >> 3;
    return size_t(w_.p - out);
  }

 private:
  // Parses from at into seqs_ and the frequencies; returns where the block ends.
  size_t parse(size_t at) {
    nseqs_ = 0;
    std::fill(std::begin(litFreq_), std::end(litFreq_), 0);
    std::fill(std::begin(distFreq_), std::end(distFreq_), 0);
    const uint8_t* b = in_;
    uint16_t* table = table_.get();
    const size_t mlimit = n_ > kTail ? n_ - kTail : 0;
    size_t i = std::max<size_t>(at, 1), anchor = at, lits = 0;  // a search needs a byte before
    while (i < mlimit) {
      const size_t stop = std::min(mlimit, i + (kMaxLits - lits));
      size_t misses = 0, c;
      uint64_t x;
      for (;;) {
        uint64_t v = load64(b + i);
        uint32_t h = hashOf(v);
        // Positions are kept modulo 2^16: any in the window is a fair candidate, since the bytes
        // are compared. One out of the window is replaced by the byte before, in the window and
        // in the cache, so that only one branch depends on the table.
        size_t d = uint16_t(i - table[h]);
        table[h] = uint16_t(i);
        c = d - 1 < kWindow ? i - d : i - 1;
        x = load64(b + c) ^ v;
        if ((x << (64 - 8 * kMinMatch)) == 0) break;
        i += 1 + std::min(misses++ >> kSkipShift, kMaxStep);
        if (i >= stop) return literals(anchor, i >= mlimit ? n_ : i);
      }
      size_t len;
      if (x) {
        len = size_t(std::countr_zero(x)) >> 3;
      } else {
        len = 8;
        for (;;) {
          if (i + len + 8 > n_) {
            while (i + len < n_ && b[i + len] == b[c + len]) len++;
            break;
          }
          x = load64(b + i + len) ^ load64(b + c + len);
          if (x) {
            len += size_t(std::countr_zero(x)) >> 3;
            break;
          }
          len += 8;
        }
      }
      while (i > anchor && c > 0 && b[i - 1] == b[c - 1]) i--, c--, len++;
      len = std::min(len, kMaxPieces * 258);  // the rest is found again from the next byte
      countLits(anchor, i);
      lits += i - anchor;
      match(uint32_t(i - anchor), len, uint32_t(i - c));
      i += len;
      anchor = i;
      if (i + 6 <= n_) table[hashOf(load64(b + i - 2))] = uint16_t(i - 2);
      if (nseqs_ >= kMaxSeqs || lits >= kMaxLits) return anchor;
    }
    return literals(anchor, n_);
  }

  void countLits(size_t from, size_t to) {
    for (size_t k = from; k < to; k++) litFreq_[in_[k]]++;
  }

  size_t literals(size_t anchor, size_t end) {
    if (end > anchor) {
      countLits(anchor, end);
      seqs_[nseqs_++] = {uint32_t(end - anchor), 0, 0};
    }
    return end;
  }

  // A match longer than 258 goes out in pieces at the same distance, none shorter than 3.
  void match(uint32_t lit, size_t len, uint32_t dist) {
    int ds = distSym(dist);
    while (len > 258) {
      size_t take = len - 258 < 3 ? len - 3 : 258;
      seqs_[nseqs_++] = {lit, uint16_t(take), uint16_t(dist)};
      litFreq_[257 + kLenSym[take]]++;
      distFreq_[ds]++;
      lit = 0;
      len -= take;
    }
    seqs_[nseqs_++] = {lit, uint16_t(len), uint16_t(dist)};
    litFreq_[257 + kLenSym[len]]++;
    distFreq_[ds]++;
  }

  // Bits of the block's symbols under the given lengths, extra bits included.
  uint64_t bodyBits(const uint8_t* litLen, const uint8_t* distLen) const {
    uint64_t bits = 0;
    for (int s = 0; s < kLitSyms; s++) bits += uint64_t(litFreq_[s]) * (litLen[s] + (s > 256 ? kLenExtra[s - 257] : 0));
    for (int s = 0; s < kDistSyms; s++) bits += uint64_t(distFreq_[s]) * (distLen[s] + kDistExtra[s]);
    return bits;
  }

  void block(size_t start, size_t end, bool final) {
    litFreq_[kEndOfBlock] = 1;
    uint8_t litLen[kLitSyms], distLen[kDistSyms];
    deflate_detail::HuffmanLengths(litFreq_, kLitLimit, litLen);
    deflate_detail::HuffmanLengths(distFreq_, 15, distLen);

    // The header: literal/length and distance code lengths as one run-length coded sequence.
    int nlit = kLitSyms, ndist = kDistSyms;
    while (nlit > 257 && litLen[nlit - 1] == 0) nlit--;
    while (ndist > 1 && distLen[ndist - 1] == 0) ndist--;
    uint8_t all[kLitSyms + kDistSyms];
    std::memcpy(all, litLen, size_t(nlit));
    std::memcpy(all + nlit, distLen, size_t(ndist));
    int total = nlit + ndist;
    CL cls[kLitSyms + kDistSyms];
    int ncl = 0;
    uint32_t clFreq[kCodeLenSyms] = {};
    auto emit = [&](uint8_t sym, uint8_t extra) {
      cls[ncl++] = {sym, extra};
      clFreq[sym]++;
    };
    for (int i = 0; i < total;) {
      uint8_t v = all[i];
      int run = 1;
      while (i + run < total && all[i + run] == v) run++;
      i += run;
      if (v == 0) {
        for (; run >= 11; run -= std::min(run, 138)) emit(18, uint8_t(std::min(run, 138) - 11));
        if (run >= 3) emit(17, uint8_t(run - 3)), run = 0;
      } else {
        emit(v, 0), run--;
        for (; run >= 3; run -= std::min(run, 6)) emit(16, uint8_t(std::min(run, 6) - 3));
      }
      for (; run > 0; run--) emit(v, 0);
    }
    uint8_t clLen[kCodeLenSyms];
    deflate_detail::HuffmanLengths(clFreq, 7, clLen);
    int nclen = kCodeLenSyms;
    while (nclen > 4 && clLen[kCodeLenOrder[nclen - 1]] == 0) nclen--;

    uint64_t dynBits = 3 + 5 + 5 + 4 + 3 * uint64_t(nclen) + bodyBits(litLen, distLen);
    for (int s = 0; s < kCodeLenSyms; s++) dynBits += uint64_t(clFreq[s]) * clLen[s];
    dynBits += 2 * uint64_t(clFreq[16]) + 3 * uint64_t(clFreq[17]) + 7 * uint64_t(clFreq[18]);

    uint8_t fixLit[288], fixDist[kDistSyms];
    std::fill(fixLit, fixLit + 144, 8);
    std::fill(fixLit + 144, fixLit + 256, 9);
    std::fill(fixLit + 256, fixLit + 280, 7);
    std::fill(fixLit + 280, fixLit + 288, 8);
    std::fill(fixDist, fixDist + kDistSyms, 5);
    uint64_t fixBits = 3 + bodyBits(fixLit, fixDist);

    size_t span = end - start;
    uint64_t pieces = std::max<uint64_t>(1, (span + kStoredMax - 1) / kStoredMax);
    uint64_t storedBits = pieces * (3 + 7 + 32) + 8 * uint64_t(span);

    uint64_t best = std::min({dynBits, fixBits, storedBits});
    if (best == storedBits) return stored(start, end, final);

    Code lit[288], dist[kDistSyms];
    if (best == dynBits) {
      w_.put(final ? 1 : 0, 1);
      w_.put(2, 2);
      w_.put(uint64_t(nlit - 257), 5);
      w_.put(uint64_t(ndist - 1), 5);
      w_.put(uint64_t(nclen - 4), 4);
      w_.flush();
      for (int k = 0; k < nclen; k++) {
        w_.put(clLen[kCodeLenOrder[k]], 3);
        w_.flush();
      }
      Code cl[kCodeLenSyms];
      canonical(clLen, kCodeLenSyms, cl);
      static constexpr uint8_t kClExtra[3] = {2, 3, 7};
      for (int k = 0; k < ncl; k++) {
        w_.put(cl[cls[k].sym]);
        if (cls[k].sym >= 16) w_.put(cls[k].extra, kClExtra[cls[k].sym - 16]);
        w_.flush();
      }
      canonical(litLen, kLitSyms, lit);
      canonical(distLen, kDistSyms, dist);
    } else {
      w_.put(final ? 1 : 0, 1);
      w_.put(1, 2);
      canonical(fixLit, 288, lit);
      canonical(fixDist, kDistSyms, dist);
    }
    body(start, lit, dist);
  }

  // Literals go out four between flushes: their codes are no longer than 14 bits.
  void body(size_t start, const Code* lit, const Code* dist) {
    Code lens[259];
    for (int l = 3; l <= 258; l++) {
      int s = kLenSym[size_t(l)];
      const Code& c = lit[257 + s];
      lens[l] = {c.bits | (uint32_t(l - kLenBase[s]) << c.n), c.n + kLenExtra[s]};
    }
    Bits w = w_;
    const uint8_t* p = in_ + start;
    for (const Seq& s : std::span(seqs_.get(), nseqs_)) {
      uint32_t k = s.lit;
      for (; k >= 4; k -= 4, p += 4) {
        w.put(lit[p[0]]);
        w.put(lit[p[1]]);
        w.put(lit[p[2]]);
        w.put(lit[p[3]]);
        w.flush();
      }
      for (; k > 0; k--) w.put(lit[*p++]);
      w.flush();
      if (s.len) {
        w.put(lens[s.len]);
        int ds = distSym(s.dist);
        const Code& d = dist[ds];
        w.put(d.bits | (uint64_t(s.dist - kDistBase[ds]) << d.n), d.n + kDistExtra[ds]);
        w.flush();
        p += s.len;
      }
    }
    w.put(lit[kEndOfBlock]);
    w.flush();
    w_ = w;
  }

  void stored(size_t start, size_t end, bool final) {
    do {
      size_t len = std::min(end - start, kStoredMax);
      bool last = final && start + len == end;
      w_.put(last ? 1 : 0, 1);
      w_.put(0, 2);
      w_.align();
      w_.put(uint64_t(len) | (uint64_t(~len & 0xFFFF) << 16), 32);
      w_.flush();
      std::memcpy(w_.p, in_ + start, len);
      w_.p += len;
      start += len;
    } while (start < end);
  }

  const uint8_t* in_;
  size_t n_;
  std::unique_ptr<uint16_t[]> table_;
  std::unique_ptr<Seq[]> seqs_;
  size_t nseqs_ = 0;
  uint32_t litFreq_[kLitSyms];
  uint32_t distFreq_[kDistSyms];
  Bits w_;
};

}  // namespace

namespace deflate_detail {

// Package-merge: at each of limit levels the leaves merged with the pairs of the level below;
// the first 2m-2 items of the top level, followed down through the packages, give each leaf as
// many bits as the levels it is taken at.
void HuffmanLengths(std::span<const uint32_t> freq, int limit, std::span<uint8_t> len) {
  std::fill(len.begin(), len.end(), uint8_t(0));
  const size_t n = freq.size();
  std::vector<uint16_t> sym;
  for (size_t i = 0; i < n; i++)
    if (freq[i]) sym.push_back(uint16_t(i));
  const size_t m = sym.size();
  if (m < 2) {
    for (size_t i = 0; i < std::min<size_t>(n, 2); i++) len[i] = 1;
    if (m == 1 && sym[0] >= 2) len[1] = 0, len[sym[0]] = 1;
    return;
  }
  std::stable_sort(sym.begin(), sym.end(), [&](uint16_t a, uint16_t b) { return freq[a] < freq[b]; });
  const size_t row = 2 * m;
  std::vector<uint64_t> weight(size_t(limit) * row);
  std::vector<uint8_t> leaf(size_t(limit) * row);
  std::vector<size_t> count(static_cast<size_t>(limit));
  for (size_t i = 0; i < m; i++) weight[i] = freq[sym[i]], leaf[i] = 1;
  count[0] = m;
  for (size_t t = 1; t < size_t(limit); t++) {
    const uint64_t* below = &weight[(t - 1) * row];
    const size_t pairs = count[t - 1] / 2;
    uint64_t* w = &weight[t * row];
    uint8_t* f = &leaf[t * row];
    size_t a = 0, b = 0, k = 0;
    while (a < m || b < pairs) {
      if (b == pairs || (a < m && freq[sym[a]] <= below[2 * b] + below[2 * b + 1])) {
        w[k] = freq[sym[a++]], f[k++] = 1;
      } else {
        w[k] = below[2 * b] + below[2 * b + 1], f[k++] = 0;
        b++;
      }
    }
    count[t] = k;
  }
  size_t need = 2 * m - 2;
  for (size_t t = size_t(limit); t-- > 0;) {
    size_t leaves = 0;
    for (size_t k = 0; k < need; k++) leaves += leaf[t * row + k];
    for (size_t k = 0; k < leaves; k++) len[sym[k]]++;
    need = 2 * (need - leaves);
  }
}

}  // namespace deflate_detail

size_t DeflateBound(size_t n) {
  // No block is written larger than its stored form: 42 bits per piece of up to 65535 bytes.
  // Blocks but the last span at least min(3 * kMaxSeqs, kMaxLits) bytes. The writer's last store
  // takes 8 bytes more.
  static_assert(3 * kMaxSeqs <= kMaxLits);
  return n + 6 * (n / kStoredMax + n / (3 * kMaxSeqs) + 2) + 16;
}

void DeflateFast(std::string_view in, std::string& out) {
  Encoder e(in);
  size_t at = out.size(), most = at + DeflateBound(in.size());
#ifdef __cpp_lib_string_resize_and_overwrite
  out.resize_and_overwrite(most, [&](char* p, size_t) { return at + e.run(reinterpret_cast<uint8_t*>(p) + at); });
#else
  out.resize(most);
  out.resize(at + e.run(reinterpret_cast<uint8_t*>(out.data()) + at));
#endif
}

}  // namespace klq::base
