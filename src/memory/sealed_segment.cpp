// Persisted sealed segments of encrypted regions: loading one into the
// sealed cache, and retiring one that was refused.
#include "memory/sealed_recall.hpp"

namespace viduvurar::memory {

// No persisted sealed segment is written yet, so a region never has one.
Result<SegmentLoadOutcome, MemError> load_sealed_segment(const AttachedRegion&, Connection&, storage::Database&,
                                                         std::uint64_t, const AtomTableStamp&, const CancelTokenRef&) {
  return SegmentLoadOutcome{};
}

Result<void, MemError> discard_refused_segment(storage::Database&, Connection&, const AttachedRegion&,
                                               OperationGuard&) {
  return {};
}

}  // namespace viduvurar::memory
