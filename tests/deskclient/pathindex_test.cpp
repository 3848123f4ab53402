#include "deskclient/pathindex.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>

#include "base/text.h"

namespace klq::dc {
namespace {

TEST(PathIndex, PathsCompareAsWindowsComparesThem) {
  std::list<pathIndex::item> items;
  pathIndex idx;
  auto add = [&](std::string key, std::string path) {
    items.emplace_back(std::move(key), placed{std::move(path), {}});
    idx.assign(&items.back());
  };
  add("k1", "Мои файлы/Отчёт.txt");
  add("k2", "straße/ǅ");
  add("k3", "a\xff");  // an invalid byte reads as U+FFFD, as in every comparison
  struct row {
    std::string path;
    const char* key;
  } rows[] = {
      {"МОИ ФАЙЛЫ/ОТЧЁТ.TXT", "k1"},
      {"мои файлы/отчёт.txt", "k1"},
      {"STRASSE/ǅ", nullptr},  // simple mapping only: ß stays
      {"STRAßE/Ǆ", "k2"},
      {"A\xfe", "k3"},
      {"Мои файлы", nullptr},
      {"", nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.path);
    const std::string* got = idx.find(r.path);
    if (!r.key) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, r.key);
    }
    EXPECT_EQ(foldHash(r.path) == foldHash(base::FoldKey(r.path)), true);
  }

  // A later item at the same path takes the entry; removing the earlier one then leaves it.
  add("k4", "МОИ ФАЙЛЫ/отчёт.TXT");
  EXPECT_EQ(*idx.find("мои файлы/отчёт.txt"), "k4");
  idx.erase("Мои файлы/Отчёт.txt", "k1");
  EXPECT_EQ(*idx.find("мои файлы/отчёт.txt"), "k4");
  idx.erase("мои файлы/отчёт.txt", "k4");
  EXPECT_EQ(idx.find("мои файлы/отчёт.txt"), nullptr);
  EXPECT_EQ(idx.size(), 2u);
}

// Random assigns and erases over a few paths that crowd a small table, checked against a map of
// upper-cased paths: probing across the end of the table and deletion that shifts entries back.
TEST(PathIndex, AgreesWithAMapOfUpperCasedPaths) {
  std::mt19937 rng(11);
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) names.push_back((i % 2 ? "Папка/" : "папка/") + std::to_string(i % 20) + "ä");
  std::list<pathIndex::item> items;
  pathIndex idx;
  std::map<std::string, const std::string*> want;
  for (int step = 0; step < 20000; step++) {
    const std::string& path = names[rng() % names.size()];
    std::string fold = base::FoldKey(path);
    switch (rng() % 3) {
      case 0: {
        items.emplace_back("k" + std::to_string(step), placed{path, {}});
        idx.assign(&items.back());
        want[fold] = &items.back().first;
        break;
      }
      case 1: {
        auto it = want.find(fold);
        if (it != want.end() && rng() % 2) {
          idx.erase(path, *it->second);
          want.erase(it);
        } else {
          idx.erase(path, "no such key");
        }
        break;
      }
      default:
        if (rng() % 8 == 0) {
          idx.erase(path);
          want.erase(fold);
        }
    }
    ASSERT_EQ(idx.size(), want.size());
    if (step % 10) continue;
    for (auto& n : names) {
      auto w = want.find(base::FoldKey(n));
      ASSERT_EQ(idx.find(n), w == want.end() ? nullptr : w->second) << n << " at step " << step;
    }
  }
}

}  // namespace
}  // namespace klq::dc
