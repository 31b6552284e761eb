/*
 * Keeps the reranker slot and the access counts that recalls share, each behind its own lock.
 * Readers get copies, so they work on them after the lock is released.
 */
#include "memory/recall_state.hpp"

#include "memory/frame.hpp"

namespace viduvurar::memory {

std::shared_ptr<Reranker> RecallState::set_reranker(RerankSettings settings) {
  std::unique_lock lock(reranker_mu_);
  // Moved out before the slot is overwritten; otherwise the assignment could drop the last
  // reference while the lock is held.
  std::shared_ptr<Reranker> previous = std::move(reranker_.reranker);
  reranker_ = std::move(settings);
  return previous;
}

std::shared_ptr<Reranker> RecallState::clear_reranker() {
  std::unique_lock lock(reranker_mu_);
  std::shared_ptr<Reranker> previous = std::move(reranker_.reranker);
  reranker_ = RerankSettings{};
  return previous;
}

RerankSettings RecallState::reranker_snapshot() const {
  std::shared_lock lock(reranker_mu_);
  return reranker_;
}

Result<void, MemError> RecallState::record_accesses(std::int64_t region_id, std::span<const AtomHit> hits,
                                                    std::int64_t now, const CancelTokenRef& token) {
  std::lock_guard lock(access_mu_);
  RegionAccesses& region = accesses_[region_id];
  for (const AtomHit& hit : hits) {
    VIDU_TRY(check_cancel(token));
    // A first access creates a zeroed record, so the count starts at 1. An id that appears twice
    // in the hits is counted twice.
    PendingAccess& record = region[hit.id];
    record.accessed_at = now;
    record.access_count += 1;
  }
  VIDU_TRY(check_cancel(token));
  return {};
}

RegionAccesses RecallState::region_accesses(std::int64_t region_id) const {
  std::lock_guard lock(access_mu_);
  auto it = accesses_.find(region_id);
  return it == accesses_.end() ? RegionAccesses{} : it->second;
}

}  // namespace viduvurar::memory
