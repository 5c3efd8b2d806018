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
  // with the same name, the first one is indexed.
  template <class NameOf>
  void Build(std::size_t count, NameOf nameOf) {
    std::size_t size = 8;
    while (size < count * 2) size *= 2;
    FSlots.assign(size, TSlot{});
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view name = nameOf(i);
      const uint64_t hash = SameTextHash(name);
      for (std::size_t at = hash & (size - 1);; at = (at + 1) & (size - 1)) {
        TSlot& slot = FSlots[at];
        if (slot.item == 0) {
          slot = {hash, i + 1};
          break;
        }
        if (slot.hash == hash && SameText(nameOf(slot.item - 1), name)) break;  // the first one stays
      }
    }
  }

  // Position of the first item named `name`, or -1. `nameOf` as for Build.
  template <class NameOf>
  [[nodiscard]] std::ptrdiff_t Find(std::string_view name, NameOf nameOf) const {
    if (FSlots.empty()) return -1;
    const uint64_t hash = SameTextHash(name);
    const std::size_t mask = FSlots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const TSlot& slot = FSlots[at];
      if (slot.item == 0) return -1;
      if (slot.hash == hash && SameText(nameOf(slot.item - 1), name)) return static_cast<std::ptrdiff_t>(slot.item - 1);
    }
  }

 private:
  struct TSlot {
    uint64_t hash = 0;
    std::size_t item = 0;  // position + 1; 0 marks a free slot
  };
  std::vector<TSlot> FSlots;
};
