// A subquery block run many times with new values in its BoundColumn
// leaves (the per-row binding of correlated subqueries), prepared once as a
// walk over the rows of one stored table that hands each row the WHERE
// keeps to a visitor, which may stop it: what IN, EXISTS and ANY/ALL over
// the block need to decide their answer, read up to the row that decides it.
//
// Prepared (prepare): a block of the shape prepared_read_table takes (one
// stored table by its FROM name, a WHERE, no joins or nested subqueries, no
// VIRTUAL column) that is a plain projection of one item (no grouping,
// aggregate or window call, DISTINCT, ORDER BY, LIMIT or OFFSET). With
// `rows_only` (EXISTS, whose list is never computed) any list, DISTINCT and
// ORDER BY are taken too, as long as the rows are one per table row (no
// grouping or aggregate call) and there is no LIMIT or OFFSET. The table's
// definition, its column scope and a decoder of the columns the WHERE and
// the item read are kept; nothing of the leaves' values is.
//
// Run (run): the access path is chosen from the WHERE with the values the
// leaves hold now, by the planner the general path uses; its entries are
// walked in primary-key order in the runner's transaction (the write
// transaction sees its own changes), a superset of the rows the WHERE
// keeps. Row by row, as PostgreSQL's scan below a subquery runs it: the
// WHERE is tested (its compiled program, rebound to the leaves' values at
// every run), then the item is computed over a row it keeps and handed to
// the visitor. The walk ends at the table's end, at a visitor answering
// false, or at the first error (the WHERE's, the item's or the visitor's),
// which the run gives; rows after the one that ends the walk are never read,
// so an error a later row would raise is not raised. Cancellation as for
// the general path's walks.
//
// Hashed (hashed_row_groups.hpp): when the first run's path reads the whole
// table and the WHERE equates an inner side with the outer row, that run
// groups the table's rows by it once; each run whose values allow it then
// tests and hands over the candidates of its key only, in primary-key
// order, with the same answer and errors as the walk.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/select/hashed_row_groups.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

class PreparedRowWalk {
 public:
  // Answers whether to go on; the value is the item's (NULL with rows_only).
  using Visit = std::function<Result<bool, sql::SqlError>(const sql::Value&)>;

  // None when the block's shape is not taken.
  static std::optional<PreparedRowWalk> prepare(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                const sql::SelectStmt& block, bool rows_only);

  // Runs must be given the block prepared, its leaves holding this run's values.
  Result<void, sql::SqlError> run(const sql::SelectStmt& block, SubqueryTxn txn, const Visit& visit);

 private:
  // Held on the heap: the scope refers to the table's column names.
  struct State {
    sql::TableSchema table;
    eval::ColumnScope scope;
    plan::RowDecoder decoder;
    bool rows_only = false;
    std::optional<std::uint32_t> item_column;  // the item when it is a bare column
    // The WHERE's program, compiled at the first run and rebound to the
    // leaves at each later one (compiled again when it cannot be).
    std::optional<ScanFilterProgram> filter;
    Row row;  // decoded into, row by row
    // The table's rows grouped by the WHERE's equality with the outer row,
    // tried at the first run when its path reads the whole table.
    bool groups_tried = false;
    std::optional<HashedRowGroups> groups;
  };
  std::unique_ptr<State> state_;
};

}  // namespace viduvurar::exec
