// A hash index from names, compared without regard to the letter case of
// A..Z, to positions in a list the caller owns. Open addressing in one flat
// array built in one pass, so a list of 100,000 names costs no allocation per
// name: profile files index their sections and keys with it, and the update
// decision its installed file paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/SysUtils.h"

class TNameIndex {
 public:
  // Indexes items 0..count-1; `nameOf(i)` gives the name of item i. Of items
  // with the same name, the first one is indexed. When `firstOf` is given,
  // firstOf[i] becomes the position of the first item named as item i.
  template <class NameOf>
  void Build(std::size_t count, NameOf nameOf, std::vector<std::size_t>* firstOf = nullptr) {
    std::size_t size = 8;
    while (size < count * 2) size *= 2;
    FSlots.assign(size, TSlot{});
    if (firstOf) firstOf->resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view name = nameOf(i);
      const auto hash = static_cast<uint32_t>(SameTextHash(name));
      for (std::size_t at = hash & (size - 1);; at = (at + 1) & (size - 1)) {
        TSlot& slot = FSlots[at];
        if (slot.item == 0) {
          slot = {hash, static_cast<uint32_t>(i + 1)};
          if (firstOf) (*firstOf)[i] = i;
          break;
        }
        if (slot.hash == hash && SameText(nameOf(slot.item - 1), name)) {  // the first one stays
          if (firstOf) (*firstOf)[i] = slot.item - 1;
          break;
        }
      }
    }
  }

  // Position of the first item named `name`, or -1. `nameOf` as for Build.
  template <class NameOf>
  [[nodiscard]] std::ptrdiff_t Find(std::string_view name, NameOf nameOf) const {
    if (FSlots.empty()) return -1;
    const auto hash = static_cast<uint32_t>(SameTextHash(name));
    const std::size_t mask = FSlots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const TSlot& slot = FSlots[at];
      if (slot.item == 0) return -1;
      if (slot.hash == hash && SameText(nameOf(slot.item - 1), name)) return static_cast<std::ptrdiff_t>(slot.item - 1);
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
