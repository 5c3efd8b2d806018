// A hash index from names, compared without regard to the letter case of
// A..Z, to positions in a list the caller owns. Open addressing in one flat
// array built in one pass, so a list of 100,000 names costs no allocation per
// name: profile files index their sections and keys with it, and the update
// decision its installed file paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/SysUtils.h"

// A hint to bring the memory at `p` into the caches; it changes nothing else.
inline void PrefetchMemory(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

class TNameIndex {
 public:
  // The hash a name is filed under; equal for names that differ only in the
  // letter case of A..Z.
  // Eight bytes at a time: A..Z are turned into a..z in all eight bytes at
  // once (bytes of 0x80 and above stay as they are).
  [[nodiscard]] static uint32_t HashOf(std::string_view name) {
    constexpr uint64_t Ones = 0x0101010101010101ull, Highs = 0x8080808080808080ull;
    const auto lower = [](uint64_t x) {
      const uint64_t low7 = x & ~Highs;
      const uint64_t atLeastA = low7 + Ones * (0x80 - 'A');    // high bit set where the byte is >= 'A'
      const uint64_t aboveZ = low7 + Ones * (0x80 - 'Z' - 1);  // ... where it is > 'Z'
      return x | ((atLeastA & ~aboveZ & ~x & Highs) >> 2);     // + 0x20 where A..Z
    };
    const auto mix = [](uint64_t h, uint64_t x) { return (h ^ x) * 0x9E3779B97F4A7C15ull; };
    uint64_t h = name.size();
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
      uint64_t x;
      std::memcpy(&x, name.data() + i, 8);
      h = mix(h, lower(x));
      h ^= h >> 32;
    }
    if (i < name.size()) {
      uint64_t x = 0;
      std::memcpy(&x, name.data() + i, name.size() - i);
      h = mix(h, lower(x));
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  // Indexes items 0..count-1; `nameOf(i)` gives the name of item i. Of items
  // with the same name, the first one is indexed. When `firstOf` is given,
  // firstOf[i] becomes the position of the first item named as item i.
  template <class NameOf>
  void Build(std::size_t count, NameOf nameOf, std::vector<std::size_t>* firstOf = nullptr) {
    Reset(count);
    if (firstOf) firstOf->resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t first = Add(i, HashOf(nameOf(i)), nameOf);
      if (firstOf) (*firstOf)[i] = first;
    }
  }

  // Empties the index and sizes it for `count` items, for Add.
  void Reset(std::size_t count) {
    std::size_t size = 8;
    while (size < count * 2) size *= 2;
    FSlots.assign(size, TSlot{});
  }

  // Adds item `item` with hash HashOf(nameOf(item)) unless an item of the same
  // name is there already; the position of the first item of that name
  // (`item` when it is new). Items are added in increasing order, fewer than
  // Reset's count.
  template <class NameOf>
  std::size_t Add(std::size_t item, uint32_t hash, NameOf nameOf) {
    const std::size_t mask = FSlots.size() - 1;
    const std::string_view name = nameOf(item);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      TSlot& slot = FSlots[at];
      if (slot.item == 0) {
        slot = {hash, static_cast<uint32_t>(item + 1)};
        return item;
      }
      if (slot.hash == hash && SameText(nameOf(slot.item - 1), name)) return slot.item - 1;  // the first one stays
    }
  }

  // Position of the first item named `name`, or -1. `nameOf` as for Build.
  template <class NameOf>
  [[nodiscard]] std::ptrdiff_t Find(std::string_view name, NameOf nameOf) const {
    return Find(name, HashOf(name), nameOf);
  }
  // The same with the name's hash known.
  template <class NameOf>
  [[nodiscard]] std::ptrdiff_t Find(std::string_view name, uint32_t hash, NameOf nameOf) const {
    if (FSlots.empty()) return -1;
    const std::size_t mask = FSlots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const TSlot& slot = FSlots[at];
      if (slot.item == 0) return -1;
      if (slot.hash == hash && SameText(nameOf(slot.item - 1), name)) return static_cast<std::ptrdiff_t>(slot.item - 1);
    }
  }

  // For lookups of many names in a table far larger than the caches: a
  // caller asks for the memory of several lookups ahead (Prefetch, then
  // Candidate and a prefetch of that item's name) so that their cache
  // misses overlap instead of following one another. Neither changes what
  // Find returns.
  void Prefetch(uint32_t hash) const {
    if (!FSlots.empty()) PrefetchMemory(&FSlots[hash & (FSlots.size() - 1)]);
  }
  // The first item filed under `hash`, the one Find most likely returns; -1
  // when none is.
  [[nodiscard]] std::ptrdiff_t Candidate(uint32_t hash) const {
    if (FSlots.empty()) return -1;
    const std::size_t mask = FSlots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const TSlot& slot = FSlots[at];
      if (slot.item == 0) return -1;
      if (slot.hash == hash) return static_cast<std::ptrdiff_t>(slot.item - 1);
    }
  }

 private:
  // Eight bytes, so that a probe touches one cache line: the low half of the
  // hash and the position + 1 (0 marks a free slot). A list holds fewer than
  // 2^32 items.
  struct TSlot {
    uint32_t hash = 0;
    uint32_t item = 0;
  };
  std::vector<TSlot> FSlots;
};
