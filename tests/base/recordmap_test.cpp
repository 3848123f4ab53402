#include "base/recordmap.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace klq::base {
namespace {

using table = recordMap<int>;

std::map<std::string, int> contents(const table& t) {
  std::map<std::string, int> out;
  for (auto& [k, v] : t) EXPECT_TRUE(out.emplace(k, v).second) << "walked twice: " << k;
  return out;
}

// Random inserts, erases (by key, by iterator, while walking) and joins, checked against a map;
// records never move while they are in the table.
TEST(RecordMap, AgreesWithAMap) {
  std::mt19937 rng(5);
  table t;
  std::map<std::string, int> want;
  std::map<std::string, const std::pair<const std::string, int>*> where;
  auto key = [&] { return "key " + std::to_string(rng() % 300); };
  for (int step = 0; step < 5000; step++) {
    switch (rng() % 6) {
      case 0:
      case 1: {
        std::string k = key();
        int v = int(rng() % 1000);
        auto [it, made] = t.try_emplace(k, v);
        EXPECT_EQ(made, !want.count(k));
        if (made) want[k] = v, where[k] = &*it;
        break;
      }
      case 2: {
        std::string k = key();
        t[k] = step;
        want[k] = step;
        if (!where.count(k)) where[k] = &*t.find(k);
        break;
      }
      case 3: {
        std::string k = key();
        EXPECT_EQ(t.erase(k), want.erase(k));
        where.erase(k);
        break;
      }
      case 4: {  // erase while walking, as pruning does
        for (auto it = t.begin(); it != t.end();) {
          if (it->second % 7 == 0) {
            want.erase(it->first), where.erase(it->first);
            it = t.erase(it);
          } else {
            ++it;
          }
        }
        break;
      }
      default: {  // now and then another table joins: where both have a key, ours stays
        if (rng() % 8) break;
        table other;
        for (int i = 0; i < 20; i++) {
          std::string k = key();
          other.try_emplace(k, -1);
          if (!want.count(k)) want[k] = -1;
        }
        t.absorb(std::move(other));
        EXPECT_TRUE(other.empty());
        for (auto& [k, _] : want)
          if (!where.count(k)) where[k] = &*t.find(k);
      }
    }
    ASSERT_EQ(t.size(), want.size()) << "at step " << step;
    if (step % 100 == 0 || step > 4900) {
      ASSERT_EQ(contents(t), want) << "at step " << step;
      for (auto& [k, p] : where) ASSERT_EQ(&*t.find(k), p) << k << " moved";
    }
  }
  table copy = t;
  EXPECT_TRUE(copy == t);
  copy.begin()->second++;
  EXPECT_FALSE(copy == t);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.begin(), t.end());
}

}  // namespace
}  // namespace klq::base

namespace klq::base {
namespace {

// A reader of a frozen view that stops in the middle of a block (put off its core, say) holds up
// no writer of another record of that block; it reads on from the copy, and the view stays the
// instant of the freeze. (A writer that waited for the reader would never get here.)
TEST(RecordMap, AReaderHeldInABlockDoesNotHoldUpItsWriters) {
  table t;
  for (int i = 0; i < 100; i++) t["k" + std::to_string(i)] = i;  // one block
  auto view = t.freeze();
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::map<std::string, int> read;
  std::thread reader([&] {
    view->each(0, t.span(), [&](size_t, const auto& kv) {
      read[kv.first] = kv.second;
      if (kv.first != "k10") return;
      std::unique_lock g(mu);
      inside = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    });
  });
  {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return inside; });
  }
  t.find("k11")->second = -1;  // the record after the reader's
  t.find("k5")->second = -5;   // one it has read
  t.erase("k50");
  t["new"] = 7;
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  reader.join();
  std::map<std::string, int> want;
  for (int i = 0; i < 100; i++) want["k" + std::to_string(i)] = i;
  EXPECT_EQ(read, want);
  t.thaw();
}

}  // namespace
}  // namespace klq::base
