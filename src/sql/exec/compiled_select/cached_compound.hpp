// The compound part of a compiled SELECT plan: UNION, INTERSECT or EXCEPT
// (with or without ALL) of two plain column lists, each read whole from one
// base table (no WHERE, JOIN, grouping, DISTINCT, ordering, LIMIT, OFFSET or
// subquery in either operand; the compound itself without ORDER BY, LIMIT or
// OFFSET).
//
// The operands depend only on the committed data, so their rows are kept in
// the plan's CompoundInputCache keyed by the snapshot's commit generation and
// read again only after a commit. The rows are combined by the general
// compound's rules (combine_compound_rows) under the output collations the
// general path derives from the left operand, on copies of the cached rows.
//
// EXPLAIN: each operand is the full scan EXPLAIN prints for it, its rows
// kept across the runs of one commit generation; no route of its own.
//
// Locking: the cache's mutex is held while the inputs are tested and, when
// stale, read again, so concurrent runs wait for one reader; combining runs
// outside it on the shared, immutable inputs. A failed or cancelled read
// caches nothing. Read snapshots only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

struct CompoundSide {
  sql::TableSchema table;
  std::vector<std::uint16_t> needed_columns;    // ascending, no repeats
  std::vector<std::uint16_t> output_positions;  // per output column: its table position
};

struct CompoundPlan {
  std::vector<CompoundSide> sides;  // left, right
  std::vector<std::string> output_names;
  std::vector<sql::Collation> collations;
  bool all = false;
  sql::SetOperator op = sql::SetOperator::Union;
};

struct CompoundInputs {
  std::vector<std::vector<Row>> side_rows;
  std::uint64_t generation = 0;
};

struct CompoundInputCache {
  std::mutex mutex;
  std::shared_ptr<const CompoundInputs> inputs;
};

// The compound part of a compound body, or none when it has another shape.
std::optional<CompoundPlan> compile_compound_plan(const catalog::Catalog& catalog, const sql::CompoundSelect& c);

Result<QueryResult, sql::SqlError> execute_cached_compound(const CompoundPlan& plan, CompoundInputCache& cache,
                                                           storage::ReadTxn& snapshot);

}  // namespace viduvurar::exec
