// CacheSlot: one entry a region's handle keeps between operations, under a
// reader-writer lock: readers use the entry under the shared lock, whoever
// replaces or empties it holds the exclusive one. Emptying moves the entry
// out for the caller to release after its own locks.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace viduvurar::memory {

template <class Entry>
struct CacheSlot {
  std::shared_mutex mu;
  std::unique_ptr<Entry> entry;

  // Empties the slot under its write lock; the entry, for the caller to release.
  std::unique_ptr<Entry> take() {
    std::unique_lock lock(mu);
    return std::move(entry);
  }
};

}  // namespace viduvurar::memory
