#include "deskclient/pathindex.h"

#include <algorithm>

#include "base/text.h"

namespace klq::dc {

uint64_t foldHash(std::string_view path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < path.size();) {
    char32_t cp;
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      cp = c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
      i++;
    } else {
      auto r = base::DecodeRune(path.substr(i));
      cp = base::ToUpper(r.cp);
      i += r.len;
    }
    h = (h ^ cp) * 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

size_t pathIndex::probe(std::string_view path, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (!s.it || (s.hash == hash && base::EqualFold(s.it->second.Path, path))) return i;
  }
}

const std::string* pathIndex::find(std::string_view path) const {
  if (used_ == 0) return nullptr;
  const slot& s = slots_[probe(path, foldHash(path))];
  return s.it ? &s.it->first : nullptr;
}

void pathIndex::assign(const item* it) { assign(it, foldHash(it->second.Path)); }

void pathIndex::assign(const item* it, uint64_t hash) {
  grow(used_ + 1);
  slot& s = slots_[probe(it->second.Path, hash)];
  if (!s.it) used_++;
  s = slot{it, hash};
}

void pathIndex::erase(std::string_view path, const std::string& key) {
  if (used_ == 0) return;
  size_t i = probe(path, foldHash(path));
  if (slots_[i].it && slots_[i].it->first == key) removeAt(i);
}

void pathIndex::erase(std::string_view path) {
  if (used_ == 0) return;
  size_t i = probe(path, foldHash(path));
  if (slots_[i].it) removeAt(i);
}

// Backward-shift deletion: the entries after the hole that may move into it do, so that every
// entry stays reachable from its home slot without tombstones.
void pathIndex::removeAt(size_t hole) {
  size_t mask = slots_.size() - 1;
  for (size_t j = (hole + 1) & mask; slots_[j].it; j = (j + 1) & mask) {
    size_t home = slots_[j].hash & mask;
    // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = slot{};
  used_--;
}

void pathIndex::grow(size_t want) {
  if (want * 4 <= slots_.size() * 3) return;
  size_t n = std::max<size_t>(slots_.size(), 16);
  while (want * 4 > n * 3) n *= 2;
  std::vector<slot> old(n);
  old.swap(slots_);
  size_t mask = n - 1;
  for (const slot& s : old) {
    if (!s.it) continue;
    size_t i = s.hash & mask;
    while (slots_[i].it) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void pathIndex::reserve(size_t n) { grow(n); }

void pathIndex::clear() {
  std::vector<slot>().swap(slots_);
  used_ = 0;
}

}  // namespace klq::dc
