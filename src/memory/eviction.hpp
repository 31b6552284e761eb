// Eviction policies: which atoms of a region an eviction forgets. Every
// policy but purge_region spares immutable atoms.
//
//   stale(older_than)        stored access_count 0 and created_at < now - older_than
//   lru(keep)                the least recently used beyond floor(n * (1 - keep))
//                            (single precision: 100 atoms at 0.99 drop 0); recency
//                            and count merge the stored columns with the recall
//                            accesses recorded since the engine opened
//   expired                  expires_at set and <= now
//   low_importance(i, c)     score < i and confidence < c
//   purge_region             every atom, immutable ones included
//   predicate_match(json)    payload @> json (an encrypted region's payloads are
//                            opened and tested page by page)
#pragma once

#include <cstdint>
#include <variant>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::memory {

struct EvictStale {
  std::int64_t older_than_micros = 0;
};
struct EvictLru {
  float keep_fraction = 1.0f;
};
struct EvictExpired {};
struct EvictLowImportance {
  float importance_threshold = 0.0f;
  float confidence_threshold = 0.0f;
};
struct EvictPurgeRegion {};
struct EvictPredicate {
  sql::JsonValue predicate;
};
using EvictionPolicy =
    std::variant<EvictStale, EvictLru, EvictExpired, EvictLowImportance, EvictPurgeRegion, EvictPredicate>;

// The parameter checks, before any region is looked up.
Result<void, MemError> validate_eviction_policy(const EvictionPolicy& policy);
// floor(n * (1 - keep)) in single precision, saturating; NaN gives 0.
std::int64_t lru_drop_count(std::int64_t n, float keep_fraction) noexcept;

}  // namespace viduvurar::memory
