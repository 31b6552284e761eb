// The aggregate scans that read a table's leaf pages directly: the
// unfiltered one-row scan over the collected leaves (in parallel chunks on
// the oneTBB pool for large tables) and the COUNT(*) of an index range.
//
// parallel_aggregate_scan collects the table's leaf pages once. With at
// least 256 leaves and a pool of two threads or more the leaves are cut
// into chunks of 32 (at least 8 chunks), each scanned by a pool task into
// its own states; the calling thread waits for all, then merges them in
// chunk order, so the result equals one scan in key order. A task reads
// only the shared pages: on an overflow value it stops and the calling
// thread carries the chunk on from that cell, reading the chain through the
// snapshot (workers never touch the snapshot's page map). The first error
// in chunk order is the result. Smaller tables or a one-thread pool scan
// the collected leaves on the calling thread. Every leaf cell is counted in
// the read counters once; inline values are charged to the read budget.
//
// count_index_range: the WHERE must be exactly the equalities on the
// leading key parts of one non-partial B-tree index (each part a plain
// column, BINARY) and comparisons on the part after them, constants only;
// the entries in range are counted from the index tree's bytes (a NULL in
// the ranged part never counts). None when the WHERE has another shape.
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

Result<std::optional<std::vector<AggregateState>>, sql::SqlError> parallel_aggregate_scan(
    storage::ReadTxn& snapshot, std::string_view tree, const AggregateScanPlan& plan);

Result<std::optional<std::uint64_t>, sql::SqlError> count_index_range(storage::ReadTxn& snapshot,
                                                                      const sql::SelectStmt& select,
                                                                      const sql::TableSchema& table);

}  // namespace viduvurar::exec
