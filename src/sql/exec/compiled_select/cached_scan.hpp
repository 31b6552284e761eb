// The scan part of a compiled SELECT plan: a block that reads one stored
// table through a WHERE clause and does nothing else (no join, grouping,
// DISTINCT, ordering, LIMIT or OFFSET, no subquery or window function).
//
// Two forms:
//   - key lookup: the WHERE clause pins every primary-key column by an
//     equality with a literal or a parameter. Each run assembles the key
//     from the current parameter values (build_key_from_terms) and reads one
//     entry. A value that does not convert to its key column's type gives no
//     key; the run then takes the replanned form, which lets the WHERE clause
//     decide over the table as the general path does.
//   - replanned: the access path is chosen again at every run (the plan
//     keeps none). When the path is a secondary index that, with the primary
//     key it carries, holds every column the block reads, the index alone is
//     walked (covering_index_walk); otherwise the table is scanned through
//     the path.
//   - trivial: no WHERE clause (nor join, grouping, DISTINCT, ordering,
//     LIMIT, OFFSET): every row of the table, read from the table's leaf
//     pages, whose list the plan keeps per commit generation
//     (storage/txn/leaf_list.hpp), so a repeated run reads no branch page.
// A looked-up row is tested against the WHERE clause and projected with the
// column scope, projection and output names the plan prepared once (the
// evaluator, the truth rule and the names of the general pipeline); rows of
// the replanned form go through the general SELECT pipeline with the block.
// Either way the answers and errors are the general path's own; the plan
// only skips name resolution, shape tests and per-run preparation.
//
// EXPLAIN: every form is the node EXPLAIN prints for the block (the access
// line of the planner's path, " COVERING" when an index answers it), run in
// compiled form, never a route of its own: the key lookup is the path's
// primary-key search (the planner's rule: its key equalities, each value
// converted by the planner's key conversion; one that does not convert
// takes the replanned form, as the planner then finds no key path either;
// a column pinned twice takes its last equality, as the planner does), the
// replanned form plans the path as EXPLAIN does at every run, and the
// trivial form is the full scan.
//
// Read snapshots only (the compiled plan never runs its parts inside the
// write transaction). The scan plan is read-only after compilation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/join/key_terms.hpp"
#include "sql/exec/select/row_builders.hpp"
#include "sql/exec/select/projection_scan.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/scan_projection.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/statement.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/leaf_list.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

struct ScanPlan {
  sql::TableSchema table;
  std::vector<std::uint16_t> needed_columns;  // ascending, no repeats
  std::optional<std::vector<KeyTerm>> key_terms;  // the key-lookup form
  bool trivial = false;                           // the trivial form
  plan::RowDecoder lookup_decoder;                // the needed columns (key-lookup form)
  std::shared_ptr<const eval::ColumnScope> scope;  // the table's columns
  RowProjection projection;
  std::vector<std::string> output_names;
  // The trivial form over plain columns: each stored row read straight into
  // its output row (the direct cell layout where the table has one).
  std::optional<ProjectionReader> reader;
};

// The shape test of the trivial form: a SELECT statement without WITH whose
// single block reads every row of one stored table (no WHERE, join,
// grouping, DISTINCT, ordering, LIMIT, OFFSET, FROM subquery or table
// function), whose columns pass the cacheability test and have no VIRTUAL
// column, through a select list plan_scan_projection accepts. Made anew at
// every call; never fails.
struct TrivialSelectPlan {
  plan::ScanProjection projection;
  std::string table_name;  // as the table's definition stores it
  sql::TableSchema table;
  std::vector<std::string> output_names;
};
std::optional<TrivialSelectPlan> plan_trivial_select(const catalog::Catalog& catalog, const sql::Statement& statement);
// The trivial form's scan part for `block`, the block the plan was made from.
ScanPlan trivial_scan_plan(TrivialSelectPlan trivial, const sql::SelectStmt& block);

// One stored entry of the trivial form decoded and projected under the run's `params`.
Result<plan::Row, sql::SqlError> trivial_output_row(const ScanPlan& plan, ByteView key, ByteView value,
                                                   std::span<const sql::Value> params, const CancelToken* token);

// The scan part for a block, or none when the block has another shape.
std::optional<ScanPlan> compile_scan_plan(const catalog::Catalog& catalog, const sql::SelectStmt& block);

// `leaves`: the plan's kept leaf list (the trivial form reads and fills it);
// `params`: the run's parameters, for the key lookup.
Result<QueryResult, sql::SqlError> execute_cached_scan(const ScanPlan& plan, storage::ReadTxn& snapshot,
                                                       const sql::SelectStmt& block, storage::LeafListCache& leaves,
                                                       std::span<const sql::Value> params);

}  // namespace viduvurar::exec
