// The engine's index of placed items by path, compared as Windows compares names: upper-cased
// character by character. It holds no copy of the paths: each slot points to the placed map's own
// record and keeps the hash of its upper-cased path, so a million items cost a few bytes each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deskclient/records.h"

namespace klq::dc {

// Hash of the upper-cased form of a path; equal for paths that EqualFold says are the same.
uint64_t foldHash(std::string_view path);

class pathIndex;

// Records of the placed map with the hashes of their paths, as a load finds them.
using pathHashes = std::vector<std::pair<const std::pair<const std::string, placed>*, uint64_t>>;

class pathIndex {
 public:
  // A record of the placed map: item key and record. Its Path must not change while indexed.
  using item = std::pair<const std::string, placed>;

  // The key of the item indexed at path, or nullptr.
  const std::string* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  // Indexes the item at its path, in place of any other item indexed there.
  void assign(const item* it);
  // The same with the hash of the item's path already known (foldHash).
  void assign(const item* it, uint64_t hash);
  // Removes the entry at path when it is the one of key (another item may have taken the path).
  void erase(std::string_view path, const std::string& key);
  // Removes the entry at path, whichever item it names.
  void erase(std::string_view path);
  void reserve(size_t n);
  void clear();
  size_t size() const { return used_; }

 private:
  struct slot {
    const item* it = nullptr;
    uint64_t hash = 0;
    bool used() const { return it != nullptr; }
  };
  // The slot that holds path, or the empty slot where it would go.
  size_t probe(std::string_view path, uint64_t hash) const;
  void removeAt(size_t i);
  void grow(size_t want);

  std::vector<slot> slots_;  // a power of two in size, at most 3/4 full; linear probing
  size_t used_ = 0;
};

}  // namespace klq::dc
