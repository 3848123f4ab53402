// The state file's gzip: a series of members made and read on several threads. Each member names
// its own length in a header field ("KQ"), so that a reader finds all members without inflating
// them first; a member that holds a run of a large map's members also names the map, so that a
// reader parses it on its own. Any gzip reader still reads the file whole, and a file without the
// field is read one member after the other.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/deflate.h"
#include "base/gzip.h"
#include "deskclient/engine.h"
#include "base/parallel.h"

namespace klq::dc {

using base::parallel;

namespace {

constexpr size_t kChunk = 8 << 20;
constexpr size_t kFixed = 10 + 2 + 4 + 8;  // fixed part, XLEN, subfield head, member length
constexpr size_t kMaxTag = 1024;            // map letter and root key; longer roots go untagged

void le(std::string& o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) o += char((v >> (8 * i)) & 0xFF);
}

uint64_t rle(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// One gzip member of the bytes, at the fastest level; tag names the map of a run.
bool member(std::string_view in, std::string_view tag, std::string& out) {
  if (tag.size() > kMaxTag) tag = {};
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(in.data()), uInt(in.size()));
  out.clear();
  out.reserve(kFixed + tag.size() + base::DeflateBound(in.size()) + 8);
  out.append("\x1f\x8b\x08\x04", 4);  // gzip, deflate, FEXTRA
  le(out, 0, 4);                       // no time
  out += char(4);                      // fastest
  out += char(255);                    // unknown system
  le(out, 12 + tag.size(), 2);         // XLEN
  out += "KQ";
  le(out, 8 + tag.size(), 2);
  le(out, 0, 8);  // the member's length, once known
  out += tag;
  base::DeflateFast(in, out);
  le(out, crc, 4);
  le(out, in.size() & 0xFFFFFFFF, 4);
  uint64_t len = out.size();
  for (int i = 0; i < 8; i++) out[kFixed - 8 + size_t(i)] = char((len >> (8 * i)) & 0xFF);
  return true;
}

// Buffers for the runs' text, taken and given back by the jobs.
class buffers {
 public:
  std::string take() {
    std::lock_guard l(mu_);
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    b.clear();
    return b;
  }
  void give(std::string b) {
    std::lock_guard l(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

// Makes s n bytes long, filled by f(data) without writing them first. The reserve comes first
// because libstdc++ 12 sets a wrong length when resize_and_overwrite itself has to grow the string.
template <class F>
void fill(std::string& s, size_t n, F&& f) {
  s.reserve(n);
  s.resize_and_overwrite(n, [&](char* p, size_t k) {
    f(p);
    return k;
  });
}

// One member of a file as its header says.
struct span {
  size_t at, len, head, outLen;
  std::string_view tag;
};

// The members of a packed file; false when a member lacks the field (not our file).
bool members(std::string_view data, std::vector<span>& out, Error& err) {
  for (size_t at = 0; at < data.size();) {
    auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    size_t left = data.size() - at;
    if (left < kFixed + 8 || p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || p[3] != 4 || p[12] != 'K' ||
        p[13] != 'Q')
      return false;
    size_t xlen = rle(p + 10, 2), sub = rle(p + 14, 2);
    if (xlen < 12 || sub != xlen - 4) return false;
    size_t head = 12 + xlen, len = rle(p + 16, 8);
    if (len < head + 8 || len > left) {
      err = base::New("the state file is cut short");
      return true;
    }
    // Deflate makes at most 1032 bytes of one. A member that claims more is damaged, and its claim
    // must not size a buffer: a few bytes could ask for gigabytes.
    size_t outLen = size_t(rle(p + len - 4, 4));
    if (outLen / 1032 > len - head - 8) {
      err = base::New("the state file is damaged");
      return true;
    }
    out.push_back({at, len, head, outLen, std::string_view(data.data() + at + kFixed, head - kFixed)});
    at += len;
  }
  return true;
}

// Inflates one member into out (sized to the member's length), checking length and CRC.
bool inflateInto(std::string_view data, const span& m, char* out) {
  auto* p = reinterpret_cast<const unsigned char*>(data.data() + m.at);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(p + m.head);
  z.avail_in = uInt(m.len - m.head - 8);
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = uInt(m.outLen);
  int r = inflate(&z, Z_FINISH);
  bool good = r == Z_STREAM_END && z.total_out == m.outLen;
  inflateEnd(&z);
  return good && crc32(0, reinterpret_cast<const Bytef*>(out), uInt(m.outLen)) == rle(p + m.len - 8, 4);
}

}  // namespace

Result<std::vector<std::string>> packState(const state& st) {
  auto pieces = stateRuns(st);
  struct job {
    const statePiece* piece;
    std::string_view text;  // a chunk of a text piece
  };
  std::vector<job> jobs;
  for (auto& p : pieces) {
    if (p.write) {
      jobs.push_back({&p, {}});
      continue;
    }
    std::string_view t = p.text;
    for (size_t at = 0; at < t.size(); at += kChunk) jobs.push_back({nullptr, t.substr(at, kChunk)});
  }
  std::vector<std::string> out(jobs.size());
  std::atomic<bool> ok{true};
  buffers bufs;
  parallel(jobs.size(), [&](size_t i) {
    const job& j = jobs[i];
    if (!j.piece) {
      if (!member(j.text, {}, out[i])) ok = false;
      return;
    }
    std::string buf = bufs.take();
    j.piece->write(buf);
    if (!buf.empty() && !member(buf, std::string(1, j.piece->map) + j.piece->root, out[i])) ok = false;
    bufs.give(std::move(buf));
  });
  if (!ok) return Fail(base::New("compressing the state failed"));
  std::erase_if(out, [](const std::string& m) { return m.empty(); });
  return out;
}

Result<std::string> packState(std::string_view json) {
  std::vector<std::string_view> chunks;
  for (size_t at = 0; at < json.size(); at += kChunk) chunks.push_back(json.substr(at, kChunk));
  if (chunks.empty()) chunks.push_back({});  // an empty text is one empty member
  std::vector<std::string> parts(chunks.size());
  std::atomic<bool> ok{true};
  parallel(chunks.size(), [&](size_t i) {
    if (!member(chunks[i], {}, parts[i])) ok = false;
  });
  if (!ok) return Fail(base::New("compressing the state failed"));
  std::string out;
  for (auto& p : parts) out += p;
  return out;
}

namespace {

// The joined text of these members, inflated on several threads; false when one is damaged.
bool inflateAll(std::string_view data, const std::vector<const span*>& ms, std::string& out) {
  std::vector<size_t> outAt;
  size_t total = 0;
  for (auto* m : ms) outAt.push_back(std::exchange(total, total + m->outLen));
  std::atomic<bool> ok{true};
  // Each thread writes (and first touches) its own part of the text.
  fill(out, total, [&](char* p) {
    parallel(ms.size(), [&](size_t i) {
      if (!inflateInto(data, *ms[i], p + outAt[i])) ok = false;
    });
  });
  return ok;
}

}  // namespace

Result<std::string> unpackState(std::string_view data) {
  std::vector<span> ms;
  Error err;
  if (!members(data, ms, err)) return base::GzipDecompress(data);  // not ours: member after member
  if (err) return Fail(err);
  std::vector<const span*> all;
  for (auto& m : ms) all.push_back(&m);
  std::string out;
  if (!inflateAll(data, all, out)) return Fail(base::New("the state file is damaged"));
  return out;
}

bool unpackState(std::string_view data, state& st, pathHashes* paths) {
  st = state{};
  if (paths) paths->clear();
  std::vector<span> ms;
  Error err;
  if (!members(data, ms, err)) {
    auto text = base::GzipDecompress(data);
    return text && decodeState(*text, st);
  }
  if (err) return false;
  std::vector<const span*> texts, runs;
  for (auto& m : ms) {
    char map = m.tag.empty() ? 0 : m.tag[0];
    (map == 'n' || map == 'p' ? runs : texts).push_back(&m);
  }
  // The text first: it opens the maps that the runs fill.
  {
    std::string text;
    if (!inflateAll(data, texts, text) || !decodeState(text, st)) return false;
  }
  if (paths)
    for (auto& kv : st.Placed) paths->emplace_back(&kv, foldHash(kv.second.Path));

  // Every run names a map the text opened (else the file is damaged); the maps are sized ahead
  // from the runs' length, a record taking at least 200 bytes of text.
  std::map<std::string_view, size_t> bytes;
  for (auto* m : runs) {
    bytes[m->tag] += m->outLen;
    if (m->tag[0] == 'n' && !st.Feeds.count(std::string(m->tag.substr(1)))) {
      st = state{};
      return false;
    }
  }
  for (auto& [tag, n] : bytes) {
    if (tag[0] == 'p') {
      st.Placed.reserve(st.Placed.size() + n / 200);
    } else {
      auto& nodes = st.Feeds[std::string(tag.substr(1))].Nodes;
      nodes.reserve(nodes.size() + n / 200);
    }
  }

  // Each run is inflated and parsed on its own thread, then joins its map under a lock while
  // the other threads go on parsing.
  std::atomic<bool> ok{true};
  std::mutex joining;
  bool twice = false;
  buffers bufs;
  parallel(runs.size(), [&](size_t i) {
    const span& m = *runs[i];
    std::string buf = bufs.take();
    fill(buf, m.outLen, [&](char* p) {
      if (!inflateInto(data, m, p)) ok = false;
    });
    if (!ok) {
      bufs.give(std::move(buf));
      return;
    }
    if (m.tag[0] == 'n') {
      nodeMap part;
      if (!decodeNodes(buf, part)) ok = false;
      bufs.give(std::move(buf));
      std::lock_guard l(joining);
      st.Feeds.find(std::string(m.tag.substr(1)))->second.Nodes.absorb(std::move(part));
      return;
    }
    placedMap part;
    if (!decodePlaced(buf, part)) ok = false;
    bufs.give(std::move(buf));
    pathHashes hashes;
    if (paths) {
      hashes.reserve(part.size());
      for (auto& kv : part) hashes.emplace_back(&kv, foldHash(kv.second.Path));
    }
    std::lock_guard l(joining);
    size_t both = st.Placed.size() + part.size();
    st.Placed.absorb(std::move(part));
    // A key met twice keeps its first record and drops the other, whose hash goes unused: the
    // hashes are then made again from the map.
    if (st.Placed.size() != both) twice = true;
    if (paths) paths->insert(paths->end(), hashes.begin(), hashes.end());
  });
  if (!ok) {
    st = state{};
    if (paths) paths->clear();
    return false;
  }
  if (paths && twice) paths->clear();
  return true;
}

}  // namespace klq::dc
