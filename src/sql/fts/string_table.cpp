/*
 * Numbers distinct byte strings by linear probing over slots that hold a hash and a number, with
 * the bytes in one arena.
 */
#include "sql/fts/string_table.hpp"

#include <xxhash.h>

namespace viduvurar::sql {

std::uint64_t hash_word(std::string_view s) noexcept { return XXH3_64bits(s.data(), s.size()); }

std::uint32_t StringTable::intern(std::string_view s, std::uint64_t hash, bool& added) {
  // At least half the slots stay empty, so the probe below ends; with 256 slots and 128 strings,
  // 258 > 256 doubles them first, even for a duplicate.
  if (2 * (spans_.size() + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  for (;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.index == kNone) break;
    if (slot.hash == hash && at_equals(slot.index, s)) {
      added = false;
      return slot.index;
    }
  }
  const auto index = static_cast<std::uint32_t>(spans_.size());
  spans_.emplace_back(static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(s.size()));
  arena_.append(s);
  slots_[at] = Slot{hash, index};
  added = true;
  return index;
}

bool StringTable::at_equals(std::uint32_t i, std::string_view s) const noexcept { return at(i) == s; }

void StringTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 256 : 2 * old.size(), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.index == kNone) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].index != kNone) at = (at + 1) & mask;
    // The stored hash places the entry without rereading its bytes, and its number stays the same.
    slots_[at] = slot;
  }
}

void StringTable::clear() {
  // With no slots left, the next `intern` must grow to 256 before it masks.
  slots_.clear();
  arena_.clear();
  spans_.clear();
}

}  // namespace viduvurar::sql
