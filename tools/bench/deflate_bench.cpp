// DeflateFast beside zlib at level 1 on a state-like JSON text of about 50 MB, one thread, in
// the 8 MiB pieces the state file is written in: MB/s of input and the compressed share.
//
//   deflate_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/deflate.h"
#include "base/format.h"

namespace klq::base {
namespace {

constexpr size_t kPiece = 8 << 20;

std::string hex(std::mt19937_64& rng, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s(size_t(n), '0');
  for (auto& c : s) c = d[rng() & 15];
  return s;
}

// Feed nodes and placed records of folders × files as the state file holds them, one file in
// every `sample` kept. Both maps come out in hash order, so records follow each other in no order
// of folders or files, and a sample reads locally just like the whole.
std::string stateText(int folders, int files, int sample) {
  std::mt19937_64 rng(7);
  std::vector<std::string> nodes, placed;
  for (int d = 0; d < folders; d++) {
    std::string dir = hex(rng, 16), folder = Sprintf("folder %04d", d);
    nodes.push_back(Sprintf("\"%s\":{\"node\":\"%s\",\"parent\":\"top\",\"name\":\"%s\",\"dir\":true,\"size\":0,"
                            "\"mtime\":1700000000,\"hash\":\"\",\"gone\":false}",
                            dir, dir, folder));
    placed.push_back(Sprintf("\"n:mine:%s\":{\"p\":\"Мои файлы/%s\",\"e\":{\"Key\":\"n:mine:%s\",\"Name\":\"%s\","
                             "\"Dir\":true,\"Lazy\":false,\"Size\":0,\"MTime\":0,\"Hash\":\"\"}}",
                             dir, folder, dir, folder));
    for (int f = 0; f < files; f++) {
      if (rng() % unsigned(sample)) continue;
      std::string id = hex(rng, 16), hash = hex(rng, 64), name = Sprintf("document %06d.txt", f);
      nodes.push_back(Sprintf("\"%s\":{\"node\":\"%s\",\"parent\":\"%s\",\"name\":\"%s\",\"dir\":false,\"size\":%d,"
                              "\"mtime\":%d,\"hash\":\"%s\",\"gone\":false}",
                              id, id, dir, name, 1000 + f, 1700000000 + f, hash));
      placed.push_back(Sprintf("\"n:mine:%s\":{\"p\":\"Мои файлы/%s/%s\",\"e\":{\"Key\":\"n:mine:%s\",\"Name\":\"%s\","
                               "\"Dir\":false,\"Lazy\":false,\"Size\":%d,\"MTime\":%d,\"Hash\":\"%s\",\"Write\":true}}",
                               id, folder, name, id, name, 1000 + f, 1700000000 + f, hash));
    }
  }
  std::shuffle(nodes.begin(), nodes.end(), rng);
  std::shuffle(placed.begin(), placed.end(), rng);
  std::string s = "{\"version\":1,\"primed\":true,\"feeds\":{\"mine\":{\"cursor\":\"1\",\"rev\":\"1\",\"nodes\":{";
  for (size_t i = 0; i < nodes.size(); i++) s += (i ? "," : "") + nodes[i];
  s += "}}},\"placed\":{";
  for (size_t i = 0; i < placed.size(); i++) s += (i ? "," : "") + placed[i];
  s += "}}";
  return s;
}

const std::string& text() {
  static const std::string s = stateText(1000, 999, 10);  // the engine's million, a tenth of it
  return s;
}

size_t zlib1(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int r = deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  return r == Z_STREAM_END ? n : 0;
}

size_t fast(std::string_view in) {
  static thread_local std::string out;
  out.clear();
  DeflateFast(in, out);
  return out.size();
}

// Inflates what DeflateFast wrote, once, before the figures count.
bool readsBack(std::string_view in) {
  std::string z, back(in.size(), '\0');
  DeflateFast(in, z);
  z_stream s{};
  inflateInit2(&s, -15);
  s.next_in = reinterpret_cast<Bytef*>(z.data());
  s.avail_in = uInt(z.size());
  s.next_out = reinterpret_cast<Bytef*>(back.data());
  s.avail_out = uInt(back.size());
  int r = inflate(&s, Z_FINISH);
  inflateEnd(&s);
  return r == Z_STREAM_END && back == in;
}

template <size_t (*Compress)(std::string_view)>
void BM_Compress(benchmark::State& st) {
  std::string_view in = text();
  if (Compress == fast && !readsBack(in.substr(0, kPiece))) st.SkipWithError("the stream does not read back");
  size_t out = 0;
  for (auto _ : st) {
    out = 0;
    for (size_t at = 0; at < in.size(); at += kPiece) out += Compress(in.substr(at, kPiece));
  }
  st.SetBytesProcessed(int64_t(st.iterations() * in.size()));
  st.counters["MB"] = double(in.size()) / 1e6;
  st.counters["ratio"] = double(out) / double(in.size());
}
BENCHMARK(BM_Compress<fast>)->Name("DeflateFast")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Compress<zlib1>)->Name("ZlibLevel1")->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace klq::base

BENCHMARK_MAIN();
