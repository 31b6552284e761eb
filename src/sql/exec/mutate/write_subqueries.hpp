// Subqueries in the WHERE and SET of UPDATE and DELETE, evaluated once up
// front inside the write transaction (so they see its writes so far) and
// replaced by their results before any row is read.
//
// A WHERE whose subqueries read the target row (through its name as the
// statement wrote it), or sit under CASE or COALESCE, is decided for every
// row the transaction sees before anything is written, by the correlated
// filter; the passing rows become an IN set over their primary keys (over
// the key column, or over the ARRAY of the key columns when there are
// several).
//
// A SET value whose subqueries read the target row, or sit under CASE or
// COALESCE, is left in the list and a row binder is returned: for each row,
// before anything is written, it binds the row's values into those
// subqueries (never as SQL text), runs them in the transaction and gives the
// row's SET list; its snapshot form, for the rows computed before anything
// is written, runs them once per distinct set of values they read. The test is conservative: a reference qualified by the
// target's name, or a bare name that is a column of the target and of no
// stored table the subqueries read, counts as reading the row.
//
// A target that is not stored (a view written through its INSTEAD OF
// triggers: `table` then describes the view's columns, and no WHERE is
// given) gets its SET values for each row from the binder alone.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

struct RewrittenWrite {
  std::optional<sql::Expr> where;
  std::vector<sql::Assignment> set_list;
  using Binder =
      std::function<Result<std::vector<sql::Assignment>, sql::SqlError>(storage::WriteTxn&, std::span<const sql::Value>)>;
  // Set when a SET value reads the row: the per-row SET list.
  Binder row_binder;
  // The same list, for the rows computed before the statement writes
  // anything only: rows whose values read by a value's subqueries are equal
  // (by type and value) share one run of them, unless the value calls a
  // volatile function. Shares its bindings with row_binder.
  Binder snapshot_binder;
  // The snapshot form without copying the list: fills `out` with each SET
  // item's expression for the row (the list's own, or one with the row's
  // subquery answers in place), valid until the next call. Shares its
  // bindings and shared answers with the binders.
  using ValueExprs = std::function<Result<void, sql::SqlError>(storage::WriteTxn&, std::span<const sql::Value>,
                                                               std::vector<const sql::Expr*>&)>;
  ValueExprs snapshot_exprs;
  // Called before the snapshot form's calls with the rows they will be
  // for, in call order (`count` rows, `row_at(k)` the k-th): a value whose
  // subqueries read only INTEGER (or NULL) values of the rows runs them
  // once per distinct set of those values, in ascending order of the
  // values (so a key read walks its table in key order rather than the
  // rows' order; the keys of a few thousand runs at a time are loaded
  // ahead together into the transaction's pages, OuterRebinder::
  // load_ahead), and keeps each set's answers for the calls. A call takes
  // its answers when its row holds the values of the row at its turn
  // (the first call that does not ends the kept answers, and later calls
  // run as before); a run that failed ahead is run again by its row's
  // call, so its error is raised at that row. Cancellation is raised at
  // once. Shares its bindings with the binders.
  using RowAt = std::function<std::span<const sql::Value>(std::size_t)>;
  using AnswerAhead = std::function<Result<void, sql::SqlError>(storage::WriteTxn&, std::size_t, const RowAt&)>;
  AnswerAhead snapshot_ahead;
};

// The statement's WHERE and SET list with every subquery replaced by its
// result; `written` is the target name as the statement wrote it. `named`
// holds the results of the enclosing WITH clause (none for a statement that
// has none), which the subqueries may read by name; `params` the run's
// parameters, which they run under (borrowed; they outlive the rewrite and
// its binders).
Result<RewrittenWrite, sql::SqlError> rewrite_write_subqueries(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                               const sql::TableSchema& table,
                                                               std::string_view written, const sql::Expr* where,
                                                               std::span<const sql::Assignment> set_list,
                                                               const SharedNameMap& named,
                                                               std::span<const sql::Value> params,
                                                               bool stored_target = true);

}  // namespace viduvurar::exec
