// The state file, its backup and the journal, and what survives a crash at chosen points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <new>

#include "base/gzip.h"
#include "base/hash.h"
#include "base/log.h"
#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "engine_fakes.h"

namespace klq::dc::testing {
namespace {
// The largest single allocation while watching: what a reader reserves for a file.
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
}  // namespace
}  // namespace klq::dc::testing

// Every plain form of new and delete, so that all of them agree on malloc and free (which the
// compiler, seeing them inlined, would take for a mismatch).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static void* watched(size_t n) noexcept {
  using namespace klq::dc::testing;
  if (watching.load(std::memory_order_relaxed))
    for (size_t l = largest.load(); n > l && !largest.compare_exchange_weak(l, n);) {
    }
  return std::malloc(n ? n : 1);
}
void* operator new(size_t n) {
  if (void* p = watched(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return watched(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return watched(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace klq::dc::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string M = "Мои файлы";
const std::string S = "Общие папки";

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void spit(const std::string& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
}

// The text with one byte of its compressed data changed, so that its checksum fails.
std::string damaged(std::string gz) {
  gz[gz.size() / 2] = char(gz[gz.size() / 2] ^ 0x55);
  return gz;
}

class StateTest : public EngineRig {
 protected:
  void SetUp() override {
    EngineRig::SetUp();
    api->feed("mine", "mine", M);
    api->dir("mine", "d1", "", "docs");
    api->file("mine", "f1", "d1", "a.txt", 10);
    api->file("mine", "f2", "", "top.txt", 20);
    // An on-demand share "Lazy" with two files and a subfolder.
    api->lazy("lz", "shares", "Lazy");
    api->folders[{"lz", ""}] = {kid("x1", "one.txt"), kid("x2", "two.txt"), kid("x3", "sub", true)};
    api->folders[{"lz", "sub"}] = {kid("", "deep.txt")};
  }
  static Change kid(std::string node, std::string name, bool dir = false) {
    Change c;
    c.Node = std::move(node);
    c.Name = std::move(name);
    c.Dir = dir;
    if (!dir) c.Size = 5, c.MTime = 77, c.Hash = "hh";
    return c;
  }
  Loaded load(const std::string& key) {
    auto [l, err] = e->Load(base::Context(), key);
    EXPECT_FALSE(err) << err.Message();
    return l;
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& f : fs::directory_iterator(dir)) out.push_back(f.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t gen() {
    return EngineSeam::withState(*e, [](state& st) { return st.Gen; });
  }
};

TEST_F(StateTest, ARestartNeitherReadsTheTreeAgainNorPlacesItAgain) {
  start();
  settle();
  EXPECT_TRUE(base::IsGzip(slurp(file)));
  auto before = disk->paths();
  e.reset();
  start();
  disk->resetCalls();
  api->calls.clear();
  auto r = sync();
  EXPECT_EQ(r.Changed, 0);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_THAT(api->calls, ElementsAre("roots"));
  EXPECT_EQ(disk->calls(Op::Create) + disk->calls(Op::Update) + disk->calls(Op::Move) + disk->calls(Op::Remove), 0);
  EXPECT_EQ(disk->paths(), before);
  EXPECT_EQ(e->At(M + "/docs/A.TXT"), "n:mine:f1");
}

TEST_F(StateTest, StateFilesThatAreNotReadFallBackToTheBackup) {
  start();
  settle();
  api->file("mine", "f3", "", "later.txt");
  sync();  // a second save: the first one becomes ".bak"
  ASSERT_TRUE(fs::exists(file + ".bak"));
  std::string good = slurp(file);
  struct row {
    const char* name;
    std::string content;
    bool fromBak;
  };
  std::vector<row> rows = {
      {"current", good, false},
      {"plain JSON", *base::GzipDecompress(good), false},
      {"one gzip member of another writer", *base::GzipCompress(*base::GzipDecompress(good)), false},
      {"a damaged member", damaged(good), true},
      {"damaged gzip", good.substr(0, good.size() / 2), true},
      {"not JSON", "{\"roots\": {", true},
      {"roots null", R"({"roots": null, "placed": {}})", true},
      {"no roots", R"({"placed": {}})", true},
      {"empty roots", R"({"roots": {}})", false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    spit(file, row.content);
    state st;
    Error why = readState(file, st);
    EXPECT_EQ(!why, !row.fromBak) << why.Message();
    std::vector<std::string> lines;
    auto prev = base::SetLog([&](std::string_view m) { lines.emplace_back(m); });
    e = NewEngine(client(), disk, file);
    base::SetLog(prev);
    if (row.fromBak) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "state: " + why.Message() + "; reading the backup");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    bool later = EngineSeam::where(*e, "n:mine:f3").has_value();
    bool earlier = EngineSeam::where(*e, "n:mine:f1").has_value();
    if (row.fromBak) {
      EXPECT_TRUE(earlier && !later) << "the backup holds the state before the last save";
    } else if (std::string(row.name) != "empty roots") {
      EXPECT_TRUE(earlier && later);
    }
  }
  // The backup is behind; the next passes catch up without placing anything twice.
  spit(file, "garbage");
  start();
  settle();
  EXPECT_TRUE(has(M + "/later.txt"));
  for (auto& p : disk->paths()) EXPECT_EQ(p.find(" (2)"), std::string::npos) << p;
  // A plain state file is written compressed by the next save.
  EXPECT_TRUE(base::IsGzip(slurp(file)));
}

// A member's stored length (the last four bytes of a member) is not believed beyond what its bytes
// could inflate to: a damaged one is refused before anything is reserved for it.
TEST_F(StateTest, ADamagedLengthReservesNothing) {
  start();
  settle();
  std::string good = slurp(file);
  for (uint32_t claim : {0xFFFFFFF0u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(claim);
    std::string bad = good;
    for (int i = 0; i < 4; i++) bad[bad.size() - 4 + size_t(i)] = char((claim >> (8 * i)) & 0xFF);
    spit(file, bad);
    state st;
    largest = 0;
    watching = true;
    Error err = readState(file, st);
    watching = false;
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(std::to_string(claim)), std::string::npos) << err.Message();
    EXPECT_LT(largest.load(), bad.size() + (1u << 20)) << "bytes reserved at once";
  }
}

TEST_F(StateTest, OnlyExactlyNamedJournalsAreReadAndDeleted) {
  for (auto name : {"state.json.1.log", "state.json.7.log", "state.json.01.log", "state.json.2.logx",
                    "state.json.x.log", "state.json..log", "other.json.3.log", "state.json.-1.log",
                    "state.json.99999999999999999999.log"})
    spit((dir / name).string(), "");
  auto js = journals(file);
  std::vector<int64_t> gens;
  for (auto& [g, p] : js) gens.push_back(g);
  EXPECT_THAT(gens, ElementsAre(1, 7));
  EXPECT_EQ(js[7], (dir / "state.json.7.log").string());

  start();
  EXPECT_EQ(gen(), 8) << "one past the last journal";
  ASSERT_FALSE(e->Save());
  EXPECT_EQ(gen(), 9);
  EXPECT_THAT(files(), ElementsAre("other.json.3.log", "state.json", "state.json.-1.log", "state.json..log",
                                   "state.json.01.log", "state.json.2.logx",
                                   "state.json.99999999999999999999.log", "state.json.x.log"));
  RemoveState(file);
  EXPECT_THAT(files(), ElementsAre("other.json.3.log", "state.json.-1.log", "state.json..log", "state.json.01.log",
                                   "state.json.2.logx", "state.json.99999999999999999999.log",
                                   "state.json.x.log"));
}

TEST_F(StateTest, AListingBeforeACrashIsBackAndItsHandOverConfirmed) {
  start();
  settle();
  auto l = load("r:lz");
  ASSERT_EQ(l.New.size(), 3u);
  // Windows created two of the three placeholders, then the program died before any save.
  disk->Create(S + "/Lazy", {l.New[0], l.New[2]});
  e.reset();
  start(false);
  EngineSeam::withState(*e, [](state& st) {
    EXPECT_TRUE(st.Giving.count("r:lz"));
    EXPECT_EQ(st.Lazy["lz"].Dirs[""].Kids.size(), 3u);
  });
  EXPECT_TRUE(EngineSeam::where(*e, "n:lz:x2"));
  e->Verify();
  EXPECT_FALSE(EngineSeam::where(*e, "n:lz:x2")) << "the child Windows did not create is forgotten";
  EXPECT_TRUE(EngineSeam::where(*e, "n:lz:x1"));
  EngineSeam::withState(*e, [](state& st) { EXPECT_THAT(st.Giving, IsEmpty()); });
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  EXPECT_EQ(keyAt(S + "/Lazy/two.txt"), "n:lz:x2") << "the next apply creates it";
  // The save covered the journal and deleted it.
  for (auto& f : files()) EXPECT_FALSE(f.ends_with(".log")) << f;
}

TEST_F(StateTest, ATornJournalLineEndsTheReplay) {
  start();
  settle();
  load("r:lz");
  auto gen0 = gen();
  load("n:lz:x3");  // the subfolder: a second line
  auto j = file + "." + std::to_string(gen0) + ".log";
  std::string text = slurp(j);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  spit(j, text.substr(0, text.size() - 10));  // the append of the second line was cut short
  e.reset();
  start(false);
  EngineSeam::withState(*e, [](state& st) {
    EXPECT_TRUE(st.Lazy["lz"].Dirs.count(""));
    EXPECT_FALSE(st.Lazy["lz"].Dirs.count("sub"));
  });
  EXPECT_TRUE(EngineSeam::where(*e, "n:lz:x1"));
}

TEST_F(StateTest, ACrashBetweenCreateAndTheSaveIsPickedUpWithoutCreatingAgain) {
  // Stop the first pass right after its last Create: the files and the folder as they were then.
  // Nothing touches the folder after the last Create of a pass, so the folder stays as it is.
  auto hooked = std::make_shared<HookDisk>(disk);
  std::map<std::string, std::string> saved;
  bool created = false;
  hooked->after = [&](const std::string& op) {
    if (op != "Create") return;
    created = true;
    saved.clear();
    for (auto& f : fs::directory_iterator(dir)) saved[f.path().string()] = slurp(f.path().string());
  };
  folder = hooked;
  start();
  sync();
  ASSERT_TRUE(created);
  e.reset();
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (auto& [p, data] : saved) spit(p, data);
  folder = nullptr;
  auto before = disk->paths();

  start();
  disk->resetCalls();
  auto r = sync();
  EXPECT_EQ(r.Failed, 0) << r.Err.Message();
  EXPECT_EQ(disk->calls(Op::Create), 0);
  EXPECT_EQ(disk->calls(Op::Remove), 0);
  EXPECT_EQ(disk->paths(), before);
  EXPECT_EQ(e->At(M + "/docs/a.txt"), "n:mine:f1");
}

TEST_F(StateTest, AFailedSaveKeepsTheStateDirty) {
  file = (dir / "missing" / "state.json").string();
  start();
  auto r = sync();
  EXPECT_TRUE(r.Err) << "the save error is the pass's error";
  EXPECT_EQ(r.Failed, 0);
  EXPECT_TRUE(EngineSeam::changed(*e));
  fs::create_directories(dir / "missing");
  r = sync();
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(StateTest, AnEngineWithoutAFileNeitherReadsNorWrites) {
  file.clear();
  start();
  sync();
  sync();
  load("r:lz");
  EXPECT_FALSE(e->Save());
  EXPECT_THAT(files(), IsEmpty());
}

TEST(StateJSON, RoundTripsEveryField) {
  state st;
  st.Gen = 4;
  Root r;
  r.Key = "k:1", r.Section = "shares", r.Name = "Na\"me\\\n\x01", r.Dir = true, r.Perm = "write", r.Feed = true,
  r.Rev = "7", r.Share = "s", r.Link = "l", r.Disk = "d", r.Node = "n", r.Offline = true;
  st.Roots["k:1"] = r;
  Change c{"n1", "n0", "файл 😀.txt", false, 12, 34, "ab", false};
  st.Feeds["k:1"].Cursor = "c";
  st.Feeds["k:1"].Rev = "7";
  st.Feeds["k:1"].Nodes["n1"] = c;
  lazyDir d;
  d.Rev = "r", d.At = 5, d.Opened = 6, d.Asleep = true, d.Kids = {c};
  st.Lazy["lz"].Dirs["a/b"] = d;
  st.Lazy["lz"].File = c;
  st.Lazy["lz"].At = 9;
  st.Placed["n:k:1:n1"] = placed{"a/b/c", Entry{"n:k:1:n1", "c", false, false, 12, 34, "ab", true}};
  // A hash as servers send it, and one of a server's own that needs escaping.
  st.Placed["n:k:1:n2"] = placed{"a/b/d", Entry{"n:k:1:n2", "d", false, false, 1, 2, base::Sha256Hex("d"), true}};
  st.Placed["n:k:1:n3"] = placed{"a/b/e", Entry{"n:k:1:n3", "e", false, false, 1, 2, "x\"y\\", true}};
  st.Primed = st.Asked = true;
  st.Keep["x"] = true;
  st.Sent["n:k:1:n1"] = stamp{1, 2};
  st.Giving["r:lz"] = true;
  st.Trashed = {trashed{1700000000, 20}, trashed{1700000060, 1}};
  state back;
  ASSERT_TRUE(decodeState(encodeState(st), back));
  EXPECT_EQ(encodeState(back), encodeState(st));
  EXPECT_EQ(back.Trashed, st.Trashed);
  EXPECT_EQ(back.Roots["k:1"], r);
  EXPECT_EQ(back.Lazy["lz"].Dirs["a/b"], d);
  EXPECT_TRUE(back.Placed == st.Placed);
  EXPECT_EQ(back.Placed["n:k:1:n3"].Ent.Hash.str(), "x\"y\\");

  // Keys left out at their zero values, escapes and unknown keys as other writers make them.
  state other;
  ASSERT_TRUE(decodeState(R"({"roots":{},"x":[1,{"y":null}],"placed":{"k":{"p":"a\u00e9\ud83d\ude00","e":{"Key":"k","Size":1.0e3}}}})", other));
  EXPECT_EQ(other.Placed["k"].Path, "aé😀");
  EXPECT_EQ(other.Placed["k"].Ent.Size, 1000);
  EXPECT_FALSE(other.Primed);
  EXPECT_EQ(encodeState(state{}), R"({"roots":{},"feeds":{},"lazy":{},"placed":{}})");
}

}  // namespace
}  // namespace klq::dc::testing

namespace klq::dc::testing {
namespace {

// Two states hold the same records (the text of unordered maps depends on their history).
void expectSame(const state& a, const state& b) {
  EXPECT_EQ(a.Gen, b.Gen);
  EXPECT_TRUE(a.Roots == b.Roots);
  ASSERT_EQ(a.Feeds.size(), b.Feeds.size());
  for (auto& [k, f] : a.Feeds) {
    SCOPED_TRACE(k);
    auto it = b.Feeds.find(k);
    ASSERT_NE(it, b.Feeds.end());
    EXPECT_EQ(f.Cursor, it->second.Cursor);
    EXPECT_EQ(f.Rev, it->second.Rev);
    EXPECT_EQ(f.Nodes.size(), it->second.Nodes.size());
    EXPECT_TRUE(f.Nodes == it->second.Nodes);
  }
  state la, lb;
  la.Lazy = a.Lazy, lb.Lazy = b.Lazy;
  EXPECT_EQ(encodeState(la), encodeState(lb));
  EXPECT_EQ(a.Placed.size(), b.Placed.size());
  EXPECT_TRUE(a.Placed == b.Placed);
  EXPECT_EQ(a.Primed, b.Primed);
  EXPECT_EQ(a.Giving, b.Giving);
}

// Large maps are written and read in runs on several threads, each run a gzip member of its own;
// joined, the members are the state's JSON for any gzip reader.
TEST(StateJSON, LargeStatesRoundTripInRuns) {
  state st;
  st.Roots["mine"].Key = "mine";
  st.Roots["a\"b"].Key = "a\"b";
  auto& nodes = st.Feeds["mine"].Nodes;
  auto& other = st.Feeds["a\"b"].Nodes;
  for (int i = 0; i < 40000; i++) {
    std::string id = base::Sprintf("%024x", i);
    Change c{id, "top", base::Sprintf("файл \"%d\"\\.txt", i), false, i, 1700000000 + i, std::string(64, 'a' + i % 26), false};
    nodes[id] = c;
    if (i % 3 == 0) other[id] = c;
    st.Placed["n:mine:" + id] = placed{"Мои файлы/" + c.Name, Entry{"n:mine:" + id, c.Name, false, false, i, i, c.Hash, i % 2 == 0}};
  }
  st.Lazy["lz"].Dirs["d"].At = 5;
  st.Primed = true;
  std::string json = encodeState(st);
  auto packed = packState(st);
  EXPECT_GT(packed.size(), 8u);
  std::string file;
  for (auto& p : packed) file += p;
  auto whole = base::GzipDecompress(file);
  ASSERT_TRUE(whole);
  state fromText;
  ASSERT_TRUE(decodeState(*whole, fromText)) << "any gzip reader reads the state";
  expectSame(fromText, st);
  EXPECT_TRUE(*unpackState(file) == *whole);
  state back;
  ASSERT_FALSE(unpackState(file, back));
  expectSame(back, st);

  // A text packed without runs, and one gzip stream of another writer, read the same.
  for (auto data : {packState(json), *base::GzipCompress(json)}) {
    state t;
    ASSERT_FALSE(unpackState(data, t));
    expectSame(t, st);
  }
  // A damaged run fails the whole read.
  std::string bad = file;
  bad[bad.size() / 2] ^= 0x20;
  EXPECT_TRUE(unpackState(bad, back));
  EXPECT_TRUE(unpackState(file.substr(0, file.size() - 3), back));
}

}  // namespace
}  // namespace klq::dc::testing

namespace klq::dc::testing {
namespace {

std::map<std::string, int64_t> sizes(const placedMap::frozen& v, size_t span) {
  std::map<std::string, int64_t> out;
  v.each(0, span, [&](size_t, const auto& kv) { out[kv.first] = kv.second.Ent.Size; });
  return out;
}

// A frozen view keeps the records of its instant through every kind of change of the map.
TEST(StateSave, AFrozenMapKeepsItsInstant) {
  placedMap m;
  std::map<std::string, int64_t> then;
  for (int i = 0; i < 1000; i++) {
    std::string k = "k" + std::to_string(i);
    m[k].Ent.Size = i;
    then[k] = i;
  }
  for (int i = 0; i < 1000; i += 7) {
    m.erase("k" + std::to_string(i));  // free room that new records take
    then.erase("k" + std::to_string(i));
  }
  using change = std::function<void(placedMap&)>;
  std::vector<std::pair<const char*, change>> rows = {
      {"change through find", [](placedMap& m) { m.find("k1")->second.Ent.Size = -1; }},
      {"change through iteration", [](placedMap& m) {
         for (auto& kv : m) kv.second.Ent.Size++;
       }},
      {"erase", [](placedMap& m) { m.erase("k500"); }},
      {"insert into free room and at the end", [](placedMap& m) {
         for (int i = 0; i < 300; i++) m["new" + std::to_string(i)].Ent.Size = 1;
       }},
      {"clear", [](placedMap& m) { m.clear(); }},
      {"assign", [](placedMap& m) { m = placedMap(); }},
  };
  for (auto& [name, f] : rows) {
    SCOPED_TRACE(name);
    placedMap copy = m;
    size_t span = copy.span();
    auto view = copy.freeze();
    auto before = sizes(*view, span);
    f(copy);
    EXPECT_EQ(sizes(*view, span), before);
    EXPECT_EQ(before.size(), then.size());
  }
  {
    // A map that goes away while it is viewed leaves the view whole.
    auto doomed = std::make_unique<placedMap>(m);
    size_t span = doomed->span();
    auto view = doomed->freeze();
    doomed.reset();
    EXPECT_EQ(sizes(*view, span), then);
  }
}

// Saves while a writer keeps changing the state: each saved file is the state of one instant.
// The writer keeps "a:i" and "b:i" (in blocks far apart) equal, and adds and drops pairs.
TEST(StateSave, ASaveWritesOneInstantWhileWritersGoOn) {
  auto dir = fs::temp_directory_path() / ("klq-save-test-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const std::string file = (dir / "state.json").string();
  auto e = NewEngine(nullptr, nullptr, file);
  constexpr int kPairs = 20000;  // enough for the placed map to go in runs
  EngineSeam::withState(*e, [&](state& st) {
    st.Roots["r"].Key = "r";
    for (int side = 0; side < 2; side++)
      for (int i = 0; i < kPairs; i++) {
        std::string k = std::string(side ? "b:" : "a:") + std::to_string(i);
        st.Placed[k] = placed{k, Entry{k, k, false, false, 0, 0, "", false}};
      }
  });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(3);
    for (int64_t n = 1; !stop; n++) {
      EngineSeam::withState(*e, [&](state& st) {
        int i = int(rng() % kPairs);
        std::string a = "a:" + std::to_string(i), b = "b:" + std::to_string(i);
        if (n % 5 == 0) {  // the pair goes
          st.Placed.erase(a), st.Placed.erase(b);
          return;
        }
        for (auto& k : {a, b}) st.Placed[k].Ent.Size = n;  // comes back if it went
      });
    }
  });
  for (int round = 0; round < 6; round++) {
    EngineSeam::put(*e, "r:x", "x", Entry{});  // dirty
    ASSERT_FALSE(e->Save());
    state st;
    ASSERT_FALSE(readState(file, st));
    int pairs = 0;
    for (int i = 0; i < kPairs; i++) {
      auto a = st.Placed.find("a:" + std::to_string(i)), b = st.Placed.find("b:" + std::to_string(i));
      ASSERT_EQ(a == st.Placed.end(), b == st.Placed.end()) << i;
      if (a == st.Placed.end()) continue;
      ASSERT_EQ(a->second.Ent.Size, b->second.Ent.Size) << i;
      pairs++;
    }
    EXPECT_GT(pairs, 0);
  }
  stop = true;
  writer.join();
  e.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace klq::dc::testing
