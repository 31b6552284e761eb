// The general SELECT path over rows already in memory (one table's rows, a
// join's, a derived source's, a view's or rows extended with computed
// columns), and the input stage that reads one table's rows for it.
//
// run_select_pipeline, in order: token test; ORDER BY ordinals checked
// against the output column count (before WHERE, so an empty input fails
// too); WHERE (unless the producer applied it) decided for every row, then
// the losing rows removed in place; then one of
//   window path     a select item holds a window call
//   aggregate path  GROUP BY, HAVING, or an aggregate in the list or ORDER BY
//   DISTINCT path   project every row, keep the first of equal rows (under
//                   the output columns' collations), full sort, OFFSET, LIMIT
//   output-ordered  ORDER BY names an output column: key rows evaluated on
//                   the input rows, project every row, fill the output keys,
//                   sort (partially under LIMIT), OFFSET, LIMIT
//   input-ordered   ORDER BY over input expressions: sort the input rows
//                   (only the first LIMIT + OFFSET of the order under a
//                   LIMIT), then as unordered
//   unordered       OFFSET, LIMIT, then project only the rows that remain
// so a select-list error on a row skipped by OFFSET fails only the paths
// that project every row. A WHERE error fails the query whatever LIMIT says.
//
// Truth of a condition: NULL false, BOOLEAN its value, INTEGER non-zero,
// every other value true. LIMIT and OFFSET are constant INTEGER expressions
// (anything else is a type mismatch expecting INTEGER), a negative value
// counting as 0; keep = LIMIT + OFFSET saturates.
//
// Cancellation: the token is tested at entry, before every 256th row of the
// WHERE and DISTINCT loops, after them and before returning; the services
// called poll it in their own loops. No partial result is ever returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/row_context.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

struct PipelineInput {
  std::span<const sql::ColumnDef> columns;  // the input row's named columns
  const eval::ColumnScope* scope = nullptr;  // build_column_scope(columns) when the caller keeps one
  const sql::SelectStmt* stmt = nullptr;
  // prepare_projection(columns, stmt->columns, scope, false) when the caller
  // keeps one (projection.hpp); taken only where no slot provider is set.
  const PreparedProjection* projection = nullptr;
  std::size_t width = 0;  // values per input row (>= columns.size())
  const CancelToken* cancel = nullptr;
  SubqueryRunner* subqueries = nullptr;  // for the correlated and aggregate stages
  // Answers the reads of input slots the rows do not hold yet (subqueries
  // computed when first read); every stage evaluates through it.
  eval::InputSlotProvider* slots = nullptr;
  std::span<const sql::Value> params;  // the run's parameters, for every evaluation
  bool where_applied = false;
  // The producer has dropped the rows OFFSET skips (a scan that walks the
  // statement's order and counted them); OFFSET is then not applied again.
  bool offset_applied = false;
  // The rows come in the order the ORDER BY's stable sort would leave them
  // (a walk of a key order that is the statement's, equal values in the
  // order the sort keeps): the input-ordered path then does not sort them.
  bool order_applied = false;
};

Result<QueryResult, sql::SqlError> run_select_pipeline(std::vector<Row> rows, const PipelineInput& input);

// Whether a WHERE keeps the row. A WHERE stops at its first conjunct that
// does not hold: when its evaluation fails on an error a subquery raised
// where its value was read (SqlError::from_subquery), the conjuncts are
// decided in order, and a row one of them rejects (FALSE or NULL) before
// any fails is dropped without the error. x BETWEEN lo AND hi counts as its
// two conjuncts x >= lo and x <= hi: a NULL x or lo rejects the row before
// hi is needed (NOT BETWEEN, an OR, still needs hi).
Result<bool, sql::SqlError> where_keeps(const sql::Expr& where, const eval::EvalContext& ctx);
// The pipeline over one table's rows (the table's columns, full width).
// `scope`: build_column_scope(table.columns) when the caller holds it.
Result<QueryResult, sql::SqlError> run_table_rows(std::vector<Row> rows, bool where_applied,
                                                  const sql::TableSchema& table, const sql::SelectStmt& s,
                                                  std::span<const sql::Value> params,
                                                  const CancelToken* cancel, bool offset_applied = false,
                                                  bool order_applied = false,
                                                  const eval::ColumnScope* scope = nullptr);

// One flag per table column, all false at first: on the stack for tables of
// up to `kInline` columns (no allocation), on the heap past that.
class ColumnMarks {
 public:
  explicit ColumnMarks(std::size_t columns) : size_(columns) {
    if (columns > kInline) heap_ = std::make_unique<bool[]>(columns);
  }
  std::span<bool> flags() noexcept { return {heap_ ? heap_.get() : inline_, size_}; }
  std::span<const bool> flags() const noexcept { return {heap_ ? heap_.get() : inline_, size_}; }
  std::size_t count() const noexcept {
    std::size_t n = 0;
    for (bool b : flags()) n += b ? 1 : 0;
    return n;
  }

 private:
  static constexpr std::size_t kInline = 64;
  bool inline_[kInline] = {};
  std::unique_ptr<bool[]> heap_;
  std::size_t size_ = 0;
};

// What marking does with a nested query: give up (Refuse), or mark the
// columns its references may read from the row (OuterNames, for a block
// whose correlated subqueries are run over its decoded rows).
enum class SubqueryColumns : std::uint8_t { Refuse, OuterNames };
// Marks the table columns an expression reads, resolved as the evaluator
// resolves them; false when a reference does not resolve, names a statement
// row (EXCLUDED, NEW, OLD), reads an input slot, or sits in a nested query
// under Refuse. `marked` holds one flag per column of the scope's table.
bool mark_block_columns(const sql::Expr& e, const eval::ColumnScope& scope, std::span<bool> marked,
                        SubqueryColumns subqueries = SubqueryColumns::Refuse);
// Marks every column of the layout whose name a column reference anywhere
// inside the subquery carries, bare or after its qualifier, at any depth:
// a superset of the outer columns it reads whatever its own sources hide
// (a name one of them has too is marked all the same: a column decoded in
// vain, never one missed). A subquery names no outer column but by a
// reference (no wildcard or whole-row form reads the outer row). False for
// a read of an input slot or a name the layout holds twice.
bool mark_subquery_outer_columns(const sql::SelectStmt& sub, const eval::ColumnScope& scope, std::span<bool> marked);
// The positions (ascending) of the table columns the expressions read
// (null entries skipped), or none when mark_block_columns fails for one.
std::optional<std::vector<std::uint16_t>> block_columns_read(std::span<const sql::Expr* const> exprs,
                                                             const eval::ColumnScope& scope,
                                                             std::size_t column_count);

// The table's rows for the pipeline, with whether the scan applied the whole
// WHERE. `bound` limits the rows read (a LIMIT the scan may honour alone).
struct TableRows {
  std::vector<Row> rows;
  bool where_applied = false;
  // The producer has dropped the rows OFFSET skips (a scan that walks the
  // statement's order and counted them); OFFSET is then not applied again.
  bool offset_applied = false;
};
// `skip`: the leading rows the scan counts and drops (scan_index_keys).
// `where_path`: plan_access_path(table, WHERE, true) when the caller holds it.
// `scope`: build_column_scope(table.columns) when the caller holds it (the
// decode plans and the scan use it instead of building their own).
Result<TableRows, sql::SqlError> scan_select_table(RunView view, const sql::TableSchema& table,
                                                   const sql::SelectStmt& stmt,
                                                   std::optional<std::uint64_t> bound, std::uint64_t skip = 0,
                                                   const plan::AccessPath* where_path = nullptr,
                                                   std::shared_ptr<const eval::ColumnScope> scope = nullptr);
// `scan(plans)` under the decode plans scan_select_table gives its scan: the
// block's columns, the WHERE's first; null when the block reads every
// column. For the other scans of a block's rows (the ordered walks).
using PlannedScan = std::function<Result<ScanOutput, sql::SqlError>(const ScanFilterPlan* plans)>;
Result<ScanOutput, sql::SqlError> scan_with_block_plans(const sql::TableSchema& table, const sql::SelectStmt& stmt,
                                                        const CancelToken* cancel, const PlannedScan& scan);
// The same for a block whose correlated subqueries run over the scanned
// rows (apply_correlated_filter): the columns its subqueries may read from
// the row are decoded too (mark_subquery_outer_columns); null plans (whole
// rows) on a table with VIRTUAL columns or DEFAULTs.
Result<ScanOutput, sql::SqlError> scan_with_correlated_plans(const sql::TableSchema& table,
                                                             const sql::SelectStmt& stmt, const CancelToken* cancel,
                                                             const PlannedScan& scan);

}  // namespace viduvurar::exec
