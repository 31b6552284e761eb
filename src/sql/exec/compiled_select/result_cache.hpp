// The result cache of a compiled SELECT plan: one stored result, reused by a
// later run that sees the same committed data with identical parameters.
//
// Key: the commit generation of the run's read snapshot (two snapshots with
// equal generations see the same committed data), the parameter values
// compared as identical values (values_identical: INTEGER 1 is not REAL 1.0,
// REAL 0.0 is not -0.0, ARRAY and VECTOR element by element) and the
// session time-zone name (a cast or rendering of a zoned value may read it;
// SET TIME ZONE commits nothing).
//
// Limits: at most kResultCacheRows rows, and kResultCacheBytes charged as
//   24 + length          per column name
//   32 + value bytes     per parameter
//   24 + 32 * width      per row, then the value bytes of each value
// where a value's bytes are: TEXT and JSON longer than 24 bytes their
// length (shorter ones live in their slot); BLOB, JSONB, TSVECTOR, TSQUERY
// their length; VECTOR 4 per element; ARRAY 32 per element plus each
// element's own bytes (nested arrays walked with a work list); others 0.
// A result that does not fit is returned normally but not kept, and no
// result is kept for the rest of that commit generation (refused_generation).
//
// A hit takes no route: it is the answer an earlier run of the same plan
// gave over the same committed data and parameters, by the nodes EXPLAIN
// prints for the statement.
//
// A run may bypass the cache (ResultCacheUse::Bypassed, plan_options.hpp):
// it neither looks up nor offers its result and leaves the entry as it was.
// Its caller knows that the key cannot repeat (a parameter that is new at
// every call, such as the caller's clock), so a copy kept for it could never
// be read. A run planned with other than the default options does the same.
//
// Concurrency: a reader-writer lock guards the entry; hits copy under the
// shared lock; a store builds its copies outside the lock and swaps under
// the exclusive lock. refused_generation is an atomic word outside the lock.
// Entries are never invalidated in place: after a commit they stop matching.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "sql/exec/query_result.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

inline constexpr std::size_t kResultCacheRows = 2340;
inline constexpr std::uint64_t kResultCacheBytes = 131072;

struct CachedSelectResult {
  std::vector<sql::Value> params;
  std::string zone;
  QueryResult result;
  std::uint64_t generation = 0;
};

struct SelectResultCache {
  mutable std::shared_mutex lock;
  std::optional<CachedSelectResult> entry;
  std::atomic<std::uint64_t> refused_generation{std::numeric_limits<std::uint64_t>::max()};
};

// A copy of the stored result when it matches, else none.
std::optional<QueryResult> lookup_select_result(const SelectResultCache& cache, std::uint64_t generation,
                                                std::span<const sql::Value> params, std::string_view zone);

// Offers a computed result; keeps a copy when it fits. Never fails.
void cache_select_result(SelectResultCache& cache, std::uint64_t generation, std::span<const sql::Value> params,
                         std::string_view zone, const QueryResult& result);

// Subtracts the value's out-of-line size from `budget`; false when it does
// not fit (the budget is then unchanged by that charge).
bool charge_value_bytes(const sql::Value& v, std::uint64_t& budget);

}  // namespace viduvurar::exec
