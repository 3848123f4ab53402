#include "deskclient/pathindex.h"

#include <algorithm>

#include "base/text.h"
#include "base/probing.h"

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

void pathIndex::removeAt(size_t hole) {
  base::probing::remove(slots_, hole);
  used_--;
}

void pathIndex::grow(size_t want) { base::probing::grow(slots_, want); }

void pathIndex::reserve(size_t n) { grow(n); }

void pathIndex::clear() {
  std::vector<slot>().swap(slots_);
  used_ = 0;
}

}  // namespace klq::dc
