// The two steps that linear-probing tables share: growing, and deleting without tombstones.
// A table is a vector of slots, a power of two in size and at most 3/4 full; a slot knows
// whether it is used and keeps the hash that gives its home.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace klq::base::probing {

// Makes room for want entries, refiling every used slot.
template <class Slot>
void grow(std::vector<Slot>& slots, size_t want) {
  if (want * 4 <= slots.size() * 3) return;
  size_t n = std::max<size_t>(slots.size(), 16);
  while (want * 4 > n * 3) n *= 2;
  std::vector<Slot> old(n);
  old.swap(slots);
  size_t mask = n - 1;
  for (const Slot& s : old) {
    if (!s.used()) continue;
    size_t i = s.hash & mask;
    while (slots[i].used()) i = (i + 1) & mask;
    slots[i] = s;
  }
}

// Empties the slot at hole: the entries after it that may move into the gap do (backward shift),
// so that every entry stays reachable from its home.
template <class Slot>
void remove(std::vector<Slot>& slots, size_t hole) {
  size_t mask = slots.size() - 1;
  for (size_t j = (hole + 1) & mask; slots[j].used(); j = (j + 1) & mask) {
    size_t home = slots[j].hash & mask;
    // The entry at j stays when its home lies cyclically in (hole, j].
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots[hole] = slots[j];
    hole = j;
  }
  slots[hole] = Slot{};
}

}  // namespace klq::base::probing
