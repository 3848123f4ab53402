// A pass stopped after any one of its Disk calls, as a crash would stop it before the save: the
// next engine, over the state from before the pass and the folder as it was left, settles to the
// server's tree without downloading content again or setting anything aside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "deskclient/engine.h"
#include "deskclient/engine_seam.h"
#include "engine_fakes.h"

namespace klq::dc::testing {
namespace {

namespace fs = std::filesystem;

const std::string M = "Мои файлы";

struct scenario {
  const char* name;
  std::function<void(FakeServer&)> change;
};

void rename(FakeServer& a, const std::string& node, const std::string& name) {
  a.change("mine", node, [&](Change& c) { c.Name = name; });
}
void reparent(FakeServer& a, const std::string& node, const std::string& parent) {
  a.change("mine", node, [&](Change& c) { c.Parent = parent; });
}

// Every scenario starts from: docs/{a,b,c}.txt, pics/a.txt, old/x.txt, top.txt, the file k and
// the folder kdir/inner.txt, all placed and with their content here.
const std::vector<scenario> scenarios = {
    {"rename a file", [](FakeServer& a) { rename(a, "f1", "z.txt"); }},
    {"rename a file in letter case only", [](FakeServer& a) { rename(a, "f1", "A.txt"); }},
    {"swap two file names",
     [](FakeServer& a) {
       rename(a, "f1", "b.txt");
       rename(a, "f2", "a.txt");
     }},
    {"rotate three file names",
     [](FakeServer& a) {
       rename(a, "f1", "b.txt");
       rename(a, "f2", "c.txt");
       rename(a, "f3", "a.txt");
     }},
    {"rename a folder", [](FakeServer& a) { rename(a, "d1", "papers"); }},
    {"swap two folder names that hold the same child name",
     [](FakeServer& a) {
       rename(a, "d1", "pics");
       rename(a, "d2", "docs");
     }},
    {"move a file into a renamed folder",
     [](FakeServer& a) {
       rename(a, "d1", "papers");
       reparent(a, "f6", "d1");
     }},
    {"move a file out of a renamed folder",
     [](FakeServer& a) {
       rename(a, "d1", "papers");
       reparent(a, "f1", "top-mine");
     }},
    {"move a folder into a renamed folder",
     [](FakeServer& a) {
       rename(a, "d1", "papers");
       reparent(a, "d2", "d1");
     }},
    {"a folder takes the name of a deleted one",
     [](FakeServer& a) {
       a.gone("mine", "d3");
       rename(a, "d2", "old");
     }},
    {"rename a file and change its content",
     [](FakeServer& a) { a.change("mine", "f2", [](Change& c) { c.Name = "bb.txt", c.Size = 99, c.Hash = "h99"; }); }},
    {"a file replaced by a folder of its name",
     [](FakeServer& a) {
       a.gone("mine", "f6");
       a.dir("mine", "n10", "", "top.txt");
       a.file("mine", "n11", "n10", "in.txt");
     }},
    {"a folder replaced by a file of its name",
     [](FakeServer& a) {
       a.gone("mine", "d3");
       a.file("mine", "n12", "", "old", 7);
     }},
    {"items that change their kind",
     [](FakeServer& a) {
       a.change("mine", "f7", [](Change& c) { c.Dir = true, c.Size = 0, c.MTime = 0, c.Hash = ""; });
       a.change("mine", "d8", [](Change& c) { c.Dir = false, c.Size = 4, c.MTime = 44, c.Hash = "h4"; });
     }},
    {"a file and a folder swap names",
     [](FakeServer& a) {
       rename(a, "f6", "docs");
       rename(a, "d1", "top.txt");
     }},
};

class StopTest : public EngineRig {
 protected:
  void build() {
    api->feed("mine", "mine", M);
    api->dir("mine", "d1", "", "docs");
    api->file("mine", "f1", "d1", "a.txt", 10);
    api->file("mine", "f2", "d1", "b.txt", 20);
    api->file("mine", "f3", "d1", "c.txt", 30);
    api->dir("mine", "d2", "", "pics");
    api->file("mine", "f4", "d2", "a.txt", 40);
    api->dir("mine", "d3", "", "old");
    api->file("mine", "f5", "d3", "x.txt", 50);
    api->file("mine", "f6", "", "top.txt", 60);
    api->file("mine", "f7", "", "k", 70);
    api->dir("mine", "d8", "", "kdir");
    api->file("mine", "f9", "d8", "inner.txt", 90);
  }
  // "path key" of every item, "/" after folders: the folder as a whole.
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (auto& p : disk->paths()) {
      auto it = disk->item(p);
      out.push_back(p + (it->dir ? "/ " : " ") + it->key);
    }
    return out;
  }
  // What an engine from scratch over an empty folder places for the changed server.
  std::vector<std::string> wanted(const scenario& s) {
    fresh();
    build();
    s.change(*api);
    start();
    settle();
    return tree();
  }
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (auto& f : fs::directory_iterator(dir)) {
      std::ifstream in(f.path(), std::ios::binary);
      out[f.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  void restore(const std::map<std::string, std::string>& files) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (auto& [p, data] : files) std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  }

  // Runs the scenario's pass stopped after `stop` Disk calls (none: not stopped), then a new
  // engine over the state saved before that pass, until it settles. Returns the folder and, in
  // calls, how many Disk calls the stopped pass made.
  std::vector<std::string> run(const scenario& s, std::optional<int> stop, int* calls = nullptr) {
    fresh();
    build();
    start();
    settle();
    std::map<std::string, std::string> version;  // key -> version of every file, its content here
    for (auto& p : disk->paths()) {
      if (disk->item(p)->dir) continue;
      EXPECT_TRUE(disk->read(p));
      version[disk->item(p)->key] = placedAt(disk->item(p)->key)->Ent.version();
    }
    auto before = snapshot();

    s.change(*api);
    disk->resetCalls();
    disk->stopAfter(stop);
    (void)e->Sync(base::Context());  // a stopped pass fails wherever it stands
    if (calls) *calls = disk->calls();
    e.reset();
    restore(before);
    disk->stopAfter(std::nullopt);

    disk->resetCalls();
    start();
    settle();
    EXPECT_EQ(disk->calls(Op::Aside), 0) << "nothing is set aside";
    for (auto& p : disk->paths()) {
      auto it = disk->item(p);
      EXPECT_EQ(e->At(p), it->key) << p << ": the records know what is there";
      auto w = placedAt(it->key);
      if (!w) continue;
      EXPECT_EQ(w->Path, p);
      EXPECT_EQ(w->Ent.Dir, it->dir) << p;
      auto v = version.find(it->key);
      if (!it->dir && v != version.end() && v->second == w->Ent.version()) {
        EXPECT_TRUE(it->here) << p << ": content of an unchanged file is not downloaded again";
      }
    }
    return tree();
  }
};

TEST_F(StopTest, APassStoppedAfterAnyDiskCallIsMendedByTheNext) {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    const int failures = result->total_part_count();
    auto want = wanted(s);
    int total = 0;
    EXPECT_EQ(run(s, std::nullopt, &total), want) << "stopped after the last Disk call";
    ASSERT_GT(total, 0);
    for (int n = 0; n < total && result->total_part_count() == failures; n++) {
      // The first stop point that fails tells enough about the scenario.
      SCOPED_TRACE("stopped after " + std::to_string(n) + " of " + std::to_string(total) + " Disk calls");
      EXPECT_EQ(run(s, n), want);
    }
  }
}

}  // namespace
}  // namespace klq::dc::testing
