// The state file's gzip: a series of members made and read on several threads. Each member names
// its own length in a header field ("KQ"), so that a reader finds all members without inflating
// them first; a member that holds a run of a large map's members also names the map, so that a
// reader parses it on its own. Any gzip reader still reads the file whole, and a file without the
// field is read one member after the other.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/gzip.h"
#include "deskclient/internal.h"
#include "base/parallel.h"

namespace klq::dc {

using base::parallel;

namespace {

constexpr size_t kChunk = 8 << 20;
constexpr std::string_view kId = "KQ";
constexpr size_t kMaxTag = 1024;  // map letter and root key; longer roots go untagged

// One member of the bytes; tag names the map of a run.
void member(std::string_view in, std::string_view tag, std::string& out) {
  out.clear();
  base::AppendSizedMember(in, kId, tag.size() > kMaxTag ? std::string_view() : tag, out);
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

}  // namespace

std::vector<std::string> packState(const state& st) { return packPieces(stateRuns(st)); }

std::vector<std::string> packPieces(const std::vector<statePiece>& pieces) {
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
  buffers bufs;
  parallel(jobs.size(), [&](size_t i) {
    const job& j = jobs[i];
    if (!j.piece) return member(j.text, {}, out[i]);
    std::string buf = bufs.take();
    j.piece->write(buf);
    if (!buf.empty()) member(buf, std::string(1, j.piece->map) + j.piece->root, out[i]);
    bufs.give(std::move(buf));
  });
  std::erase_if(out, [](const std::string& m) { return m.empty(); });
  return out;
}

std::string packState(std::string_view json) {
  std::vector<std::string_view> chunks;
  for (size_t at = 0; at < json.size(); at += kChunk) chunks.push_back(json.substr(at, kChunk));
  if (chunks.empty()) chunks.push_back({});  // an empty text is one empty member
  std::vector<std::string> parts(chunks.size());
  parallel(chunks.size(), [&](size_t i) { member(chunks[i], {}, parts[i]); });
  std::string out;
  for (auto& p : parts) out += p;
  return out;
}

namespace {

// The joined text of these members, inflated on several threads; false when one is damaged.
bool inflateAll(std::string_view data, const std::vector<const base::SizedMember*>& ms, std::string& out) {
  std::vector<size_t> outAt;
  size_t total = 0;
  for (auto* m : ms) outAt.push_back(std::exchange(total, total + m->size));
  std::atomic<bool> ok{true};
  // Each thread writes (and first touches) its own part of the text.
  fill(out, total, [&](char* p) {
    parallel(ms.size(), [&](size_t i) {
      if (!base::InflateSizedMember(data, *ms[i], p + outAt[i])) ok = false;
    });
  });
  return ok;
}

}  // namespace

Result<std::string> unpackState(std::string_view data) {
  std::vector<base::SizedMember> ms;
  KLQ_TRY_ASSIGN(bool ours, base::SizedMembers(data, kId, ms));
  if (!ours) return base::GzipDecompress(data);  // member after member
  std::vector<const base::SizedMember*> all;
  for (auto& m : ms) all.push_back(&m);
  std::string out;
  if (!inflateAll(data, all, out)) return Fail(base::New("the state file is damaged"));
  return out;
}

Error unpackState(std::string_view data, state& st, pathHashes* paths) {
  st = state{};
  if (paths) paths->clear();
  const Error notState = base::New("its text is not a state");
  std::vector<base::SizedMember> ms;
  KLQ_TRY_ASSIGN(bool ours, base::SizedMembers(data, kId, ms));
  if (!ours) {
    KLQ_TRY_ASSIGN(auto text, base::GzipDecompress(data));
    return decodeState(text, st) ? Error() : notState;
  }
  const Error damaged = base::New("a member is damaged");
  std::vector<const base::SizedMember*> texts, runs;
  for (auto& m : ms) {
    char map = m.tag.empty() ? 0 : m.tag[0];
    (map == 'n' || map == 'p' ? runs : texts).push_back(&m);
  }
  // The text first: it opens the maps that the runs fill.
  {
    std::string text;
    if (!inflateAll(data, texts, text)) return damaged;
    if (!decodeState(text, st)) return notState;
  }
  if (paths)
    for (auto& kv : st.Placed) paths->emplace_back(&kv, foldHash(kv.second.Path));

  // Every run names a map the text opened (else the file is damaged); the maps are sized ahead
  // from the runs' length, a record taking at least 200 bytes of text.
  std::map<std::string_view, size_t> bytes;
  for (auto* m : runs) {
    bytes[m->tag] += m->size;
    if (m->tag[0] == 'n' && !st.Feeds.count(std::string(m->tag.substr(1)))) {
      st = state{};
      return notState;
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
    const base::SizedMember& m = *runs[i];
    std::string buf = bufs.take();
    fill(buf, m.size, [&](char* p) {
      if (!base::InflateSizedMember(data, m, p)) ok = false;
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
    return damaged;
  }
  if (paths && twice) paths->clear();
  return {};
}

}  // namespace klq::dc
