// SealedAnnCache: the slot in which an encrypted region's handle keeps its
// in-memory nearest-neighbour index over opened atoms (the entry), under a
// reader-writer lock. The slot is created empty with the AttachedRegion and
// shared by every copy of the handle.
//
// This header fixes what the engine's own paths need of an entry: the
// freshness fields (`epoch`, the value of the database's sealed_epoch it was
// made under; `stamp`, the atom table's root page and root transaction it
// describes) and whether it holds given atoms. The recall code derives the
// entry that holds the index and the opened metadata; dropping an entry
// zeroes the plaintext it holds.
//
// Emptying the slot (write lock, move the entry out) is how erasures and
// detaches invalidate it; what is moved out is released by the caller after
// its locks, never under the memory-operation lock.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "memory/cache_slot.hpp"

namespace viduvurar::memory {

// A table's identity in the last commit: every committed change of a table
// rewrites its root page copy-on-write, so equal stamps mean no change.
struct AtomTableStamp {
  std::uint32_t root = 0;
  std::uint64_t root_txn = 0;

  bool operator==(const AtomTableStamp&) const = default;
};

class SealedAnnEntry {
 public:
  virtual ~SealedAnnEntry() = default;
  // Whether the entry holds an atom of `ids`.
  virtual bool holds_any_atom(const std::unordered_set<std::int64_t>& ids) const = 0;

  std::uint64_t epoch = 0;
  AtomTableStamp stamp;
};

struct SealedAnnCache : CacheSlot<SealedAnnEntry> {};

}  // namespace viduvurar::memory
