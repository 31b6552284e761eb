// Access-path planning: how one stored table's rows are read for a WHERE.
//
// Rule based, in a fixed order: the full primary key by equalities, a range
// on a single-column primary key, an inverted index (inverted_path.hpp), a
// primary-key prefix, then the secondary indexes ranked by equality
// columns, bounds and uniqueness. A range or a secondary index takes the
// bounds of comparisons with constants and of BETWEENs along the AND chain
// as its >= and <= would. The planner
// never fails; a conjunct, index or bound it cannot use is not used. It runs
// at every execution, so `$N` parameters (the thread's statement context)
// are already bound.
#pragma once

#include <optional>

#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::plan {

// `allow_inverted`: the caller can run inverted-index scans (read-snapshot
// SELECT scans); EXPLAIN's plan text, the parallel fused scan and every scan
// of a write transaction pass false and never receive an InvertedScan.
//
// PathOptions, for callers that can use more than the rules above:
//   - key_probes: the caller can run KeyProbes. An IN list of constants on
//     the primary key (after its equalities) is then probed right after the
//     full-key lookup, and one on a plain index column (after equalities on
//     the columns before it) competes with the other index paths, counting
//     the list's column as an equality column and losing ties to them;
//   - order_column: the column the statement orders by. Between index paths
//     that rank equal, one that walks that column after its equality prefix
//     (index_path_orders_column) wins over the one seen first.
struct PathOptions {
  bool key_probes = false;
  std::optional<std::uint16_t> order_column;
};
AccessPath plan_access_path(const sql::TableSchema& table, const sql::Expr* where, bool allow_inverted,
                            const PathOptions& options = {});

// The options of an UPDATE's or DELETE's candidate scan (and its EXPLAIN):
// an IN list of constants on a key column becomes key probes, each distinct
// value once in key order, instead of a walk of the whole table.
PathOptions write_path_options();

// Whether `a` ranks before `b` among index paths: more equality columns,
// then bounds over none, then a unique index over a non-unique one.
bool index_path_beats(const IndexScan& a, const IndexScan& b);

}  // namespace viduvurar::plan
