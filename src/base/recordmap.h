// A string-keyed map for a million records and more (the engine's placed items and nodes).
//
// Records live in blocks of their own, so they never move (an index may point at them) and
// cost no allocation of their own; an open-addressed index of 8-byte slots finds them. A map read
// on several threads is put together by taking over the other maps' blocks and filing their
// records, which touches each record once. Iteration goes in the order the records were made.
// A frozen view (freeze) reads the records of one instant on other threads while the map goes on
// changing under its lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/probing.h"

namespace klq::base {

template <class V>
class recordMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<const std::string, V>;

  template <bool Const>
  class iter {
   public:
    using map_t = std::conditional_t<Const, const recordMap, recordMap>;
    using value_type = recordMap::value_type;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    iter() = default;
    iter(map_t* m, size_t pos) : m_(m), pos_(pos) { skip(); }
    operator iter<true>() const { return iter<true>(m_, pos_); }
    reference operator*() const { return *operator->(); }
    pointer operator->() const {
      if constexpr (Const)
        return m_->at(pos_);
      else
        return m_->mut(pos_);  // may be changed through
    }
    iter& operator++() {
      ++pos_;
      skip();
      return *this;
    }
    iter operator++(int) {
      iter t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const iter& a, const iter& b) { return a.pos_ == b.pos_; }
    size_t position() const { return pos_; }

   private:
    void skip() {
      while (pos_ < m_->span() && !m_->live(pos_)) ++pos_;
    }
    map_t* m_ = nullptr;
    size_t pos_ = 0;
  };
  using iterator = iter<false>;
  using const_iterator = iter<true>;

  recordMap() = default;
  recordMap(const recordMap& o) {
    reserve(o.size());
    for (auto& kv : o) emplace(kv.first, kv.second);
  }
  recordMap(recordMap&& o) noexcept { swap(o); }
  recordMap& operator=(const recordMap& o) {
    if (this != &o) {
      recordMap t(o);
      swap(t);
    }
    return *this;
  }
  recordMap& operator=(recordMap&& o) noexcept {
    if (this != &o) {
      clear();
      swap(o);
    }
    return *this;
  }
  ~recordMap() {
    clear();
    if (view_) view_->map_ = nullptr;
  }

  void swap(recordMap& o) noexcept {
    keepAll();
    o.keepAll();
    blocks_.swap(o.blocks_);
    free_.swap(o.free_);
    index_.swap(o.index_);
    std::swap(size_, o.size_);
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, span()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, span()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(std::string_view k) { return iterator(this, posOf(k)); }
  const_iterator find(std::string_view k) const { return const_iterator(this, posOf(k)); }
  size_t count(std::string_view k) const { return posOf(k) == span() ? 0 : 1; }
  bool contains(std::string_view k) const { return count(k) != 0; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view k, Args&&... args) {
    uint32_t h = hashOf(k);
    grow(size_ + 1);
    size_t s = probe(k, h);
    if (index_[s].pos) return {iterator(this, index_[s].pos - 1), false};
    size_t pos = make(std::piecewise_construct, std::forward_as_tuple(k), std::forward_as_tuple(std::forward<Args>(args)...));
    index_[s] = slot{uint32_t(pos + 1), h};
    return {iterator(this, pos), true};
  }
  template <class M>
  std::pair<iterator, bool> emplace(std::string_view k, M&& v) {
    return try_emplace(k, std::forward<M>(v));
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(std::string_view k, M&& v) {
    auto r = try_emplace(k, std::forward<M>(v));
    if (!r.second) r.first->second = std::forward<M>(v);
    return r;
  }
  V& operator[](std::string_view k) { return try_emplace(k).first->second; }

  iterator erase(const_iterator it) {
    size_t pos = it.position();
    keep(pos);
    value_type* v = at(pos);
    size_t s = probe(v->first, hashOf(v->first));
    removeSlot(s);
    v->~value_type();
    live(pos) = false;
    free_.push_back(uint32_t(pos));
    size_--;
    return iterator(this, pos + 1);
  }
  iterator erase(iterator it) { return erase(const_iterator(it)); }
  size_t erase(std::string_view k) {
    auto it = find(k);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }

  void clear() {
    keepAll();
    for (auto& b : blocks_)
      for (size_t i = 0; i < b->used; i++)
        if (b->live[i]) b->item(i)->~value_type();
    blocks_.clear();
    free_.clear();
    std::vector<slot>().swap(index_);
    size_ = 0;
  }
  void reserve(size_t n) { grow(n); }

  // Takes over every record of other, which is left empty; where both have a key, this map's
  // record stays. The records keep their addresses: other's blocks become this map's, so it is
  // meant for joining large maps (each join leaves at most a block's room unused).
  void absorb(recordMap&& other) {
    if (other.empty()) return;
    keepAll();
    other.keepAll();
    if (empty() && blocks_.empty()) {
      size_t want = index_.size();
      swap(other);
      grow(want * 3 / 4);
      return;
    }
    grow(size_ + other.size_);
    // The last block's room is kept for later records; the other's blocks follow it.
    if (!blocks_.empty())
      for (size_t i = blocks_.back()->used; i < kBlock; i++) free_.push_back(uint32_t(span() - kBlock + i));
    size_t base = blocks_.size() * kBlock;
    for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
    for (uint32_t p : other.free_) free_.push_back(uint32_t(p + base));
    // File the other's records in the order of its index, looking a few ahead.
    const auto& from = other.index_;
    size_t mask = index_.size() - 1;
    for (size_t i = 0; i < from.size(); i++) {
      if (i + 8 < from.size() && from[i + 8].pos) __builtin_prefetch(&index_[from[i + 8].hash & mask]);
      if (!from[i].pos) continue;
      size_t pos = from[i].pos - 1 + base;
      value_type* v = at(pos);
      size_t s = probe(v->first, from[i].hash);
      if (index_[s].pos) {  // already here
        v->~value_type();
        live(pos) = false;
        free_.push_back(uint32_t(pos));
        continue;
      }
      index_[s] = slot{uint32_t(pos + 1), from[i].hash};
      size_++;
    }
    other.blocks_.clear();
    other.free_.clear();
    std::vector<slot>().swap(other.index_);
    other.size_ = 0;
  }

  // Positions for splitting the work of a walk over the records: f(record) for every record at a
  // position in [from, to).
  size_t span() const { return blocks_.size() * kBlock; }
  template <class F>
  void each(size_t from, size_t to, F&& f) const {
    for (size_t p = from; p < std::min(to, span()); p++)
      if (live(p)) f(*at(p));
  }

  class frozen;
  // The records as they are now, to be read (frozen::each) on any thread while this map goes on
  // changing. Made and dropped with the map's lock held; one view at a time.
  std::shared_ptr<const frozen> freeze() const;
  // Lets go of the view (with the lock held): from now on it is not read any more, only dropped,
  // which may then happen without the lock.
  void thaw() const {
    if (view_) std::exchange(view_, nullptr)->map_ = nullptr;
  }

  friend bool operator==(const recordMap& a, const recordMap& b) {
    if (a.size() != b.size()) return false;
    for (auto& kv : a) {
      auto it = b.find(kv.first);
      if (it == b.end() || !(it->second == kv.second)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kBlock = 256;
  struct block {
    alignas(value_type) unsigned char raw[kBlock * sizeof(value_type)];
    bool live[kBlock] = {};
    size_t used = 0;  // positions made so far
    value_type* item(size_t i) { return std::launder(reinterpret_cast<value_type*>(raw + i * sizeof(value_type))); }
    const value_type* item(size_t i) const {
      return std::launder(reinterpret_cast<const value_type*>(raw + i * sizeof(value_type)));
    }
  };
  // 0: empty; else the record's position + 1 and the low bits of its key's hash.
  struct slot {
    uint32_t pos = 0;
    uint32_t hash = 0;
    bool used() const { return pos != 0; }
  };

  static uint32_t hashOf(std::string_view k) {
    uint64_t h = std::hash<std::string_view>{}(k);
    return uint32_t(h ^ (h >> 32));
  }
  value_type* at(size_t pos) const { return blocks_[pos / kBlock]->item(pos % kBlock); }
  // A record about to be changed, or handed out for changing.
  value_type* mut(size_t pos) {
    keep(pos);
    return at(pos);
  }
  // Before the record at pos (or any record) changes: a view that may still read it gets a copy
  // of it first.
  void keep(size_t pos) {
    if (view_) view_->keep(pos);
  }
  void keepAll() {
    if (view_) view_->keepAll();
  }
  bool& live(size_t pos) { return blocks_[pos / kBlock]->live[pos % kBlock]; }
  bool live(size_t pos) const { return blocks_[pos / kBlock]->live[pos % kBlock]; }

  size_t posOf(std::string_view k) const {
    if (size_ == 0) return span();
    const slot& s = index_[probe(k, hashOf(k))];
    return s.pos ? s.pos - 1 : span();
  }
  size_t probe(std::string_view k, uint32_t h) const {
    size_t mask = index_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const slot& s = index_[i];
      if (!s.pos || (s.hash == h && at(s.pos - 1)->first == k)) return i;
    }
  }
  template <class... Args>
  size_t make(Args&&... args) {
    size_t pos;
    if (!free_.empty()) {
      pos = free_.back();
      keep(pos);
      free_.pop_back();
    } else {
      if (blocks_.empty() || blocks_.back()->used == kBlock) blocks_.push_back(std::unique_ptr<block>(new block));
      pos = (blocks_.size() - 1) * kBlock + blocks_.back()->used;
      keep(pos);
      blocks_.back()->used++;
    }
    new (at(pos)) value_type(std::forward<Args>(args)...);
    live(pos) = true;
    size_++;
    return pos;
  }
  void removeSlot(size_t hole) { probing::remove(index_, hole); }
  void grow(size_t want) { probing::grow(index_, want); }

  std::vector<std::unique_ptr<block>> blocks_;
  std::vector<uint32_t> free_;
  std::vector<slot> index_;
  size_t size_ = 0;
  mutable frozen* view_ = nullptr;  // the view that reads this map now, if any
};

// The view's readers (any threads, without the map's lock) and the map's writers (holding it) meet
// record by record. Before a writer first changes a record after the freeze, it copies that one
// record aside for the view (or notes that its place was empty then); readers that come to the
// record later read the copy. Each reader says which record it reads, so a writer waits only for a
// reader that is on the very record it is about to change and read it in the map itself: the time
// of one record, never a reader's walk through a block while the system put it off its core.
template <class V>
class recordMap<V>::frozen {
 public:
  explicit frozen(const recordMap& m)
      : map_(&m), blocks_(m.blocks_.size()), side_(new std::atomic<sideBlock*>[m.blocks_.size()]()) {
    for (size_t b = 0; b < blocks_.size(); b++) blocks_[b] = m.blocks_[b].get();
    for (auto& r : readers_) r.store(kFree, std::memory_order_relaxed);
  }
  frozen(const frozen&) = delete;
  frozen& operator=(const frozen&) = delete;
  // With the map's lock held.
  ~frozen() {
    if (map_ && map_->view_ == this) map_->view_ = nullptr;
    for (size_t b = 0; b < blocks_.size(); b++) delete side_[b].load();
  }

  // f(position, record) for every record at a position in [from, to), as they were at the freeze.
  template <class F>
  void each(size_t from, size_t to, F&& f) const {
    to = std::min(to, blocks_.size() * kBlock);
    std::atomic<size_t>& at = claim();
    for (size_t p = from; p < to; p++) {
      const size_t b = p / kBlock, i = p % kBlock;
      // First where this reader is, then whether the record was copied: a writer that copies it
      // meanwhile either sees the position or is seen to have copied.
      at.store(p);
      const sideBlock* sb = side_[b].load();
      const value_type* v = sb ? sb->at[i].load() : nullptr;
      if (v == gone()) continue;
      if (v) {
        f(p, *v);
      } else if (blocks_[b]->live[i]) {
        f(p, *blocks_[b]->item(i));
      }
    }
    at.store(kFree);
  }

 private:
  friend class recordMap;
  static constexpr size_t kReaders = 64;
  static constexpr size_t kFree = SIZE_MAX, kIdle = SIZE_MAX - 1;
  // The copies of one block's records, made as writers first change them; gone() for a place that
  // was empty at the freeze.
  struct sideBlock {
    std::atomic<value_type*> at[kBlock] = {};
    ~sideBlock() {
      for (auto& a : at)
        if (value_type* v = a.load(); v && v != gone()) delete v;
    }
  };
  static value_type* gone() {
    alignas(value_type) static unsigned char mark;
    return reinterpret_cast<value_type*>(&mark);
  }

  // A slot of its own for a reader; there are far more slots than threads that read a view.
  std::atomic<size_t>& claim() const {
    for (;; std::this_thread::yield())
      for (auto& r : readers_) {
        size_t free = kFree;
        if (r.compare_exchange_strong(free, kIdle)) return r;
      }
  }
  // Copies the record at pos aside, once; true when it was copied just now.
  bool copy(size_t pos) {
    const size_t b = pos / kBlock, i = pos % kBlock;
    sideBlock* sb = side_[b].load(std::memory_order_relaxed);
    if (!sb) side_[b].store(sb = new sideBlock);
    if (sb->at[i].load(std::memory_order_relaxed)) return false;
    const block& from = *blocks_[b];
    sb->at[i].store(i < from.used && from.live[i] ? new value_type(*from.item(i)) : gone());
    return true;
  }
  // Before the record at pos changes.
  void keep(size_t pos) {
    if (pos / kBlock >= blocks_.size() || !copy(pos)) return;
    for (auto& r : readers_)
      while (r.load() == pos) std::this_thread::yield();
  }
  // Before the map changes as a whole: every record copied, and no reader left in the map itself.
  void keepAll() {
    for (size_t p = 0; p < blocks_.size() * kBlock; p++) (void)copy(p);
    for (auto& r : readers_)
      for (size_t seen = r.load(); seen < kIdle && r.load() == seen;) std::this_thread::yield();
  }

  const recordMap* map_;
  std::vector<const block*> blocks_;
  std::unique_ptr<std::atomic<sideBlock*>[]> side_;
  mutable std::atomic<size_t> readers_[kReaders];  // the position each reader is on, kIdle, or kFree
};

template <class V>
std::shared_ptr<const typename recordMap<V>::frozen> recordMap<V>::freeze() const {
  if (view_) {  // an earlier view keeps what it has and lets go
    view_->keepAll();
    view_->map_ = nullptr;
  }
  auto v = std::make_shared<frozen>(*this);
  view_ = v.get();
  return v;
}

}  // namespace klq::base
