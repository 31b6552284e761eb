// What a MemoryEngine keeps for recall between calls: the reranker slot and
// the pending-access map. Both are empty when the engine opens and go with
// it; nothing here is ever written to the database.
//
// Reranker slot: empty, or (reranker, strategy, rrf_k), behind its own
// reader-writer lock held only to copy the settings out (a recall's
// snapshot keeps the reranker alive whatever happens to the slot) or to swap
// them. A replaced reranker is released after the lock, since releasing it
// may call back into its host.
//
// Pending accesses: region id -> atom id -> (last time a recall returned
// the atom, how many times since the engine opened), behind one mutex held
// only for one recall's hits or one copy. Entries are never removed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/error.hpp"
#include "memory/fusion.hpp"

namespace viduvurar::memory {

struct PendingAccess {
  std::int64_t accessed_at = 0;
  std::uint32_t access_count = 0;
  bool operator==(const PendingAccess&) const = default;
};

using RegionAccesses = std::unordered_map<std::int64_t, PendingAccess>;

class RecallState {
 public:
  // Installs the reranker (replacing any); returns the one it replaced (or
  // null) for the caller to release.
  std::shared_ptr<Reranker> set_reranker(RerankSettings settings);
  std::shared_ptr<Reranker> clear_reranker();
  // A copy of the slot; its reranker is null when the slot is empty.
  RerankSettings reranker_snapshot() const;

  // Records each hit's id as accessed at `now`, in order, testing the token
  // before each and once after the last (records made stay made).
  Result<void, MemError> record_accesses(std::int64_t region_id, std::span<const AtomHit> hits, std::int64_t now,
                                         const CancelTokenRef& token);
  // A copy of one region's records (empty when it has none).
  RegionAccesses region_accesses(std::int64_t region_id) const;

 private:
  mutable std::shared_mutex reranker_mu_;
  RerankSettings reranker_;
  mutable std::mutex access_mu_;
  std::unordered_map<std::int64_t, RegionAccesses> accesses_;
};

}  // namespace viduvurar::memory
