// A subquery block run many times with new values in its BoundColumn
// leaves (the per-row binding of correlated subqueries), prepared once as
// the fused aggregate scan of one stored table (aggregate_scan.hpp).
//
// Prepared (prepare): a block of the shape prepared_read_table takes, with
// no LIMIT, OFFSET or DISTINCT, whose select list holds no leaf and which
// plan_aggregate_scan plans: the general path reads such a block through
// the same plan (no other path before it takes the shape: the WHERE rules
// out the COUNT(*) shortcut, the aggregate items the projection scan). The
// table definition and the plan are kept; everything of the plan but its
// stored-bytes test reads only the block's shape and the table.
//
// Run (run): the stored-bytes test is made again from the WHERE with the
// values the leaves hold now (aggregate_key_filter); when it is present
// where the kept plan has none, or absent where it has one (the plan's
// decode plan depends on that), the run gives none and the caller runs the
// block on the general path. Otherwise the aggregate scan runs with the
// kept plan in the runner's transaction: its access path is chosen from the
// current values as every run of the general path chooses it, and its rows,
// order and errors are those of that path. The row tests (the WHERE
// program) are built at the first run and rebound to the leaves' current
// values at each later one, built again only when they cannot be; the
// access path is chosen once per kind of leaf values and re-bound to each
// run's values (plan/rebindable_path.hpp), or planned in full where it
// cannot be. A run whose re-bound path answers some conjuncts exactly (an
// index prefix equal to a leaf's value) tests its rows by the one conjunct
// left, or by none, with tests of their own kept and rebound the same way;
// with two or more left, or a key filter, rows are tested by the whole
// WHERE. Runs must be given the block prepared (any other runs on the
// general path).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/aggregate_scan.hpp"
#include "sql/exec/select/aggregate_scan_plan.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/plan/rebindable_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

class PreparedAggregateRead {
 public:
  // None when the block's shape is not taken; `params`: the run's parameters.
  static Result<std::optional<PreparedAggregateRead>, sql::SqlError> prepare(const catalog::Catalog& catalog,
                                                                             const SharedNameMap& named,
                                                                             const sql::SelectStmt& block,
                                                                             std::span<const sql::Value> params);

  // The block's result for its leaves' current values; none when those
  // values do not fit the kept plan.
  Result<std::optional<QueryResult>, sql::SqlError> run(const sql::SelectStmt& block, SubqueryTxn txn);
  // The same for a block read as a scalar subquery: a lone COUNT(*) that
  // is counted from an index range answering the whole WHERE
  // (counted_index_value) comes as its one value, with no result made;
  // every other run as run gives it.
  using ScalarRun = std::variant<sql::Value, QueryResult>;
  Result<std::optional<ScalarRun>, sql::SqlError> run_scalar(const sql::SelectStmt& block, SubqueryTxn txn);

  // What a run for the leaves' current values would read, for reading it
  // ahead: the access path (re-bound as a run re-binds it, else planned in
  // full) and whether the run fetches the rows an index path names (a
  // COUNT(*) of an index range that answers the whole WHERE does not). None
  // for another block than the one prepared. Reads nothing; the next run
  // re-binds the path for its own values.
  struct PathAhead {
    plan::AccessPath path;
    bool rows = true;
  };
  std::optional<PathAhead> path_ahead(const sql::SelectStmt& block, std::span<const sql::Value> params);
  const sql::TableSchema& table() const noexcept { return state_->table; }

 private:
  // Held on the heap: the plan's scope refers to the table's column names.
  struct State {
    sql::TableSchema table;
    AggregateScanPlan plan;
    bool cells_fixed = false;
    // The row tests of the last run, rebound to the leaves' values at the
    // next (built again when they cannot be).
    std::optional<AggregateRowTests> tests;
    // The tests of runs whose path answers the conjuncts `narrowed_by`: the
    // conjunct left (`narrow_where`, null for none), rebound likewise.
    std::vector<const sql::Expr*> narrowed_by;
    const sql::Expr* narrow_where = nullptr;
    bool narrows = false;  // narrowed_by leaves at most one conjunct
    // narrow_where with the table's own columns unqualified, for the
    // stored-cell tests (none when it names none qualified).
    std::optional<sql::Expr> narrow_cells;
    std::optional<AggregateRowTests> narrow_tests;
    // The block prepared (runs of any other are left to the general path)
    // and its WHERE's access path, re-bound to the leaves' values.
    const sql::SelectStmt* block = nullptr;
    std::optional<plan::RebindablePath> path;
  };
  std::shared_ptr<State> state_;
  // run and run_scalar: a counted value only when `count_as_value`.
  Result<std::optional<ScalarRun>, sql::SqlError> run_any(const sql::SelectStmt& block, SubqueryTxn txn,
                                                          bool count_as_value);
};

}  // namespace viduvurar::exec
