// The unfiltered one-row aggregate scan over a table's collected leaf pages,
// in parallel chunks on the oneTBB pool for large tables.
//
// parallel_aggregate_scan collects the table's leaf pages once. With at
// least 256 leaves and a pool of two threads or more the leaves are cut
// into chunks of 32 (at least 8 chunks), each scanned by a pool task into
// its own states; the calling thread waits for all, then merges them in
// chunk order, so the result equals one scan in key order. A task reads
// only the shared pages: on an overflow value it stops and the calling
// thread carries the chunk on from that cell, reading the chain through the
// snapshot (workers never touch the snapshot's page map). The first error
// in chunk order is the result; an aggregate's own errors are merged in
// chunk order, the earliest kept. Smaller tables or a one-thread pool scan
// the collected leaves on the calling thread. Every leaf cell is counted in
// the read counters once; inline values are charged to the read budget.

#pragma once

#include <optional>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/aggregate_scan_plan.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

inline constexpr std::size_t kParallelMinLeaves = 256;
inline constexpr std::size_t kLeavesPerChunk = 32;

// The merged states and, per aggregate, the first error it met in key order
// (DeferredErrors of fused_aggregates.hpp).
struct ChunkedStates {
  std::vector<AggregateState> states;
  std::vector<std::optional<sql::SqlError>> errors;
};

Result<ChunkedStates, sql::SqlError> parallel_aggregate_scan(storage::ReadTxn& snapshot, std::string_view tree,
                                                             const AggregateScanPlan& plan);

}  // namespace viduvurar::exec
