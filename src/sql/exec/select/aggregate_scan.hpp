// The one-row aggregate scan: a single-table SELECT of plain aggregates
// (plan_aggregate_scan) answered straight from the table's leaf cells, each
// aggregate's argument read from the stored key or record and folded into
// its running state; no result row of the table is built.
//
// Paths, on either transaction's read view:
//   - on a read snapshot, no WHERE, a plan whose states merge exactly, at
//     least 256 leaf pages and a pool of two threads or more: the leaf pages are cut into chunks
//     of 32 scanned on the thread pool, each chunk with its own states,
//     merged afterwards in chunk order (so MIN / MAX ties keep the value
//     first in key order, as the sequential scan does); the error of the
//     lowest-numbered failing chunk wins;
//   - no WHERE otherwise: one walk of the tree in key order;
//   - WHERE, COUNT(*) only, and a B-tree index whose equality prefix and
//     range on the next key part answer the whole WHERE: the index entries
//     in range are counted (entries whose ranged part is NULL never count);
//   - WHERE otherwise: the entries of the planner's access path for it (the
//     one EXPLAIN reports: a key search, key prefix, key range or index
//     range; every entry when it has none), each row tested on its stored
//     bytes (the pushed-down comparison) or by the WHERE evaluated on the
//     decoded filter columns before it is folded (decoded values, so a SUM
//     over TEXT reports the type name).
// Inside the write transaction the walks see its own changes too.
//
// Then finish_aggregate_scan: the states finished in select-list order (SUM
// range checked here), OFFSET and LIMIT applied to the one row.
//
// Errors come in the general path's order: storage, decoding and WHERE
// errors end the scan at once (the general path reads and filters every row
// before it aggregates); an aggregate's own error (a type mismatch) is kept
// while the scan goes on, and the first failed aggregate in select-list
// order reports it when the states are finished, before any later
// aggregate's overflow.
//
// Cancellation: the token is tested before the walk, before every leaf page
// (a snapshot's walk; before every entry in the write transaction), every 256th row
// and once after the walk; a tripped token fails with Interrupted and no
// row. Read counters and the read budget are charged as by every scan.
#pragma once

#include <functional>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/exec/scan/jsonb_path_scan.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/select/aggregate_scan_plan.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

// What the scan tests and evaluates per row for one plan and WHERE: the
// WHERE program (when the plan's stored-bytes test does not decide it), the
// stored-cell and JSONB tests, the expression arguments' programs, and the
// row the passing rows are decoded into. A scan builds its own for a run;
// a prepared block keeps one across runs, rebound to the current values of
// the WHERE's BoundColumn leaves, and uses it on one thread at a time.
class AggregateRowTests {
 public:
  // `test_where`: rows are tested by the WHERE (not when the path answers it).
  // `params`: the run's parameters, which the tests are compiled under.
  AggregateRowTests(const AggregateScanPlan& plan, const sql::SelectStmt& select, const sql::TableSchema& table,
                    const CancelToken* cancel, std::span<const sql::Value> params, bool test_where);
  // The same testing rows by `where` (none: every row passes), which reads
  // only the block's table: the block's WHERE, or the conjuncts of it the
  // access path does not answer. `cells_where`, when given, is `where` with
  // the table's own columns named unqualified, from which the stored-cell
  // tests are made (they know only unqualified names); the program is
  // always compiled over `where` itself, whose leaves it rebinds.
  AggregateRowTests(const AggregateScanPlan& plan, const sql::Expr* where, const sql::TableSchema& table,
                    const CancelToken* cancel, std::span<const sql::Value> params,
                    const sql::Expr* cells_where = nullptr);
  // Takes the current values of the WHERE's leaves; false when they cannot
  // be taken in place (a leaf copied into a general evaluation or a sorted
  // IN set, a number form a value no longer fits, a JSONB test), so the
  // tests must be built again.
  bool rebind();

 private:
  friend class AggregateRowStep;
  const sql::TableSchema& table_;
  bool where_ = false;  // rows are tested (by the plan's key filter, else the tests below)
  std::optional<ScanFilterProgram> program_;
  std::optional<CellTests> cell_tests_;
  std::optional<JsonbCellPushdown> jsonb_;
  std::vector<std::optional<ScanFilterProgram>> arguments_;  // per aggregate: an expression argument
  std::vector<bool> evaluation_failed_;
  bool expressions_ = false;
  bool borrow_ = false;  // JSONB and TSVECTOR cells read into `row_` as views
  // The row being folded; its JSONB and TSVECTOR slots may view the record
  // of the current visitor call (never moved out of, never read after it).
  std::vector<sql::Value> row_;
};

// What a run takes instead of making it: the access path (chosen for the
// WHERE's current values) and the row tests (AggregateRowTests, built for
// this plan and WHERE, with test_where set, and rebound).
struct AggregateScanKept {
  const plan::AccessPath* path = nullptr;
  AggregateRowTests* tests = nullptr;
  // Instead of `tests`: the kept tests, rebound when first asked for (a
  // counted index range tests no row and never asks).
  std::function<AggregateRowTests&()> kept_tests;
  // Set when `tests` leave out conjuncts the path answers (an index
  // prefix): the tests of the whole WHERE, rebound, for the walk of the
  // whole table that replaces an index range too large to fetch row by row
  // (visit_path_range_entries); asked for only then.
  std::function<AggregateRowTests&()> whole_tests;
  // `path` is an index range known to answer the whole WHERE for the
  // current values (plan::RebindablePath::range_covers_where), so a COUNT(*)
  // counts it without classifying the WHERE again.
  bool range_covers_where = false;
};

Result<QueryResult, sql::SqlError> execute_aggregate_scan(RunView view, const sql::SelectStmt& select,
                                                          const sql::TableSchema& table,
                                                          const AggregateScanPlan& plan,
                                                          const AggregateScanKept& kept = {});
// The one value of a block whose only item is a COUNT(*) (plan.count_only)
// when `kept.path` is an index range answering its whole WHERE
// (range_covers_where): the entries counted as execute_aggregate_scan counts
// them, with no aggregate state vector or result row made; none when the
// path gives no such count (execute_aggregate_scan then runs the block).
// Fails as that scan does: Interrupted when the token is tripped on entry.
Result<std::optional<sql::Value>, sql::SqlError> counted_index_value(RunView view,
                                                                    const sql::SelectStmt& select,
                                                                    const sql::TableSchema& table,
                                                                    const AggregateScanPlan& plan,
                                                                    const AggregateScanKept& kept);
// The path the planner reads the WHERE's rows by (FullScan without a WHERE),
// never an inverted one.
plan::AccessPath where_access_path(const sql::SelectStmt& select, const sql::TableSchema& table,
                                   std::span<const sql::Value> params);

// Folds one decoded row that passed the WHERE (its values in the plan's
// column order): each expression argument (`arguments`, per aggregate)
// evaluated over the row, each column argument read from it; fold errors
// deferred, and an evaluation error taking the place of an earlier fold
// error of its aggregate, once (`evaluation_failed`), as the general path
// evaluates every argument before it folds any. Only an interruption ends
// the fold.
Result<void, sql::SqlError> fold_passing_row(const AggregateScanPlan& plan,
                                             std::span<const std::optional<ScanFilterProgram>> arguments,
                                             std::span<const sql::Value> row, std::span<AggregateState> states,
                                             DeferredErrors errors, std::vector<bool>& evaluation_failed,
                                             const CancelToken* cancel);
Result<QueryResult, sql::SqlError> finish_aggregate_scan(const AggregateScanPlan& plan,
                                                         std::span<const AggregateState> states,
                                                         std::span<const std::optional<sql::SqlError>> errors,
                                                         const sql::SelectStmt& select, std::span<const sql::Value> params);

}  // namespace viduvurar::exec
