// Plans of the fused aggregate scans over one stored table.
//
// An aggregate call here is COUNT(*), or COUNT / SUM / AVG / MIN / MAX (name
// compared in upper case) that is not DISTINCT, has no FILTER and takes one
// argument naming a stored (not VIRTUAL) column of the table; a qualifier
// must be the FROM item's visible name. A primary-key argument must be
// INTEGER (the scans read it from the key's integer form). MIN and MAX take
// the column's declared collation. A record argument whose DEFAULT is not
// pushdown-safe or fails to evaluate gives no plan.
//
// plan_aggregate_scan also takes COUNT, SUM and AVG over an expression made
// only of the table's columns (unqualified, stored), literals, unary and
// binary operators, CAST and LENGTH: the row's columns it reads are decoded
// and the expression evaluated per passing row, as the general path would
// (its errors deferred like fold errors, an evaluation error of an aggregate
// taking the place of an earlier fold error of the same aggregate, since the
// general path evaluates every argument before it folds any); such a plan is
// neither count-only, stored-fold nor parallel.
//
// plan_aggregate_scan: a select list of aggregate calls only; no GROUP BY,
// HAVING, JOIN or ORDER BY (a one-row result needs no order; the general
// path keeps the ORDER BY checks). WHERE, DISTINCT, LIMIT and OFFSET are
// allowed: OFFSET and LIMIT apply to the one row. With a WHERE, rows are
// tested on their stored bytes when the filter is one comparison (or
// BETWEEN) the table scans push down, else the filter's columns are decoded
// and the WHERE evaluated; COUNT(*)-only plans never decode a row then.
// Passing rows fold from their stored bytes unless a SUM or AVG reads a
// column of a type it refuses (its error then names the decoded type).
// `parallel_safe` when no aggregate is AVG, SUM reads an INTEGER column and
// MIN / MAX read an INTEGER, TEXT, BLOB, BOOLEAN, TIME, DATE or TIMESTAMP
// column: partial states of such aggregates merge exactly.
//
// plan_group_aggregate: GROUP BY one stored INTEGER column; no HAVING, JOIN,
// LIMIT, OFFSET or DISTINCT; a WHERE only as one comparison of a column with
// a constant that the scans test on the stored bytes; every select item the
// group column or an aggregate call. An ORDER BY item must name an output
// column (ordinal or output name, resolution errors are the statement's) or
// be the group column while it is selected. Rows of records that predate the
// group column take its INTEGER DEFAULT, or form the NULL group.
//
// Both read only the statement and the table definition; any other shape is
// no plan, never an error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/scan/scan_predicate.hpp"
#include "sql/exec/select/fused_aggregates.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/plan/cell_layout_plan.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

struct AggregateScanPlan {
  std::vector<AggregateSpec> specs;
  std::vector<std::string> names;
  std::vector<ArgumentSource> arg_sources;
  std::vector<std::optional<sql::Value>> defaults;
  // Per aggregate: an argument that is an expression over the row (see
  // plan_aggregate_scan), evaluated over the decoded row; none for a column.
  std::vector<std::optional<sql::Expr>> arguments;
  std::size_t key_columns = 0;
  std::vector<std::size_t> record_positions;
  // WHERE or an expression argument present: the stored-bytes test when one applies, and the decoder
  // of the argument and filter columns (absent: every column).
  ScanPredicate key_filter;
  bool count_only = false;
  // Rows that pass the WHERE fold from their stored bytes: no SUM or AVG
  // reads a column of a type it refuses, so no error names a type.
  bool stored_fold = false;
  std::optional<plan::RowDecoder> decode_plan;
  // The decode plan's cells read straight from the stored row, when the table has a layout for them.
  std::optional<sql::CellLayout> filter_layout;
  std::shared_ptr<const eval::ColumnScope> scope;
  bool parallel_safe = false;

  StoredRowArguments stored_arguments() const { return {arg_sources, defaults, key_columns, record_positions}; }
};

struct GroupOutputColumn {
  std::optional<std::size_t> aggregate;  // none: the group key
  std::string name;
};

struct GroupAggregatePlan {
  ArgumentSource group_key;  // Key or Record
  std::uint16_t group_column = 0;  // its logical position
  std::optional<std::int64_t> group_key_default;
  std::size_t key_columns = 0;
  std::optional<ColumnCompare> key_filter;
  std::vector<AggregateSpec> specs;
  std::vector<ArgumentSource> arg_sources;
  std::vector<std::optional<sql::Value>> defaults;
  std::vector<std::size_t> record_positions;
  std::vector<GroupOutputColumn> outputs;
  // ORDER BY over the output row: items reading synthetic column names of
  // `order_layout` (one per output column, with its output collation).
  std::vector<sql::OrderByItem> order_by;
  std::vector<sql::ColumnDef> order_layout;

  StoredRowArguments stored_arguments() const { return {arg_sources, defaults, key_columns, record_positions}; }
};

// Whether the WHERE reads only non-key columns whose cells sit at fixed
// offsets: testing the compiled filter over those cells, read straight from
// the record, beats finding the one column cell by cell for a stored-bytes
// comparison (both give the evaluator's answer). Reads only the columns the
// WHERE names, never its values.
bool where_cells_fixed(const sql::Expr& where, const sql::TableSchema& table);
// A plan's stored-bytes test for its WHERE: none when the WHERE's cells sit
// at fixed offsets (where_cells_fixed, taken from `cells_fixed` when given)
// or it is no comparison the scans push down. It depends on the values the
// WHERE holds.
ScanPredicate aggregate_key_filter(const sql::Expr& where, const sql::TableSchema& table, const bool* cells_fixed,
                                   std::span<const sql::Value> params);

// `params`: the run's parameters, which the key filters are built under.
Result<std::optional<AggregateScanPlan>, sql::SqlError> plan_aggregate_scan(const sql::SelectStmt& select,
                                                                            const sql::TableSchema& table,
                                                                            std::span<const sql::Value> params,
                                                                            const CancelToken* cancel);
Result<std::optional<GroupAggregatePlan>, sql::SqlError> plan_group_aggregate(const sql::SelectStmt& select,
                                                                              const sql::TableSchema& table,
                                                                              std::span<const sql::Value> params);

}  // namespace viduvurar::exec
