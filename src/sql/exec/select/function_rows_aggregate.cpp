/*
 * Runs an aggregate or a WHERE filter directly over the rows a table function produces. Both
 * aggregate entry points feed one FunctionRowFold, from a cursor or from batches of finished rows,
 * and take the result from finish once the rows have ended cleanly. A WHERE error does not stop
 * the walk: it is set aside, later rows are skipped, and it is raised only if the rows' maker
 * reports no error of its own. A cursor may also start over, which discards everything gathered so
 * far, the held error included.
 */
#include "sql/exec/select/function_rows_aggregate.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "sql/eval/column_scope.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/select/aggregate_scan.hpp"
#include "sql/exec/table_function_source.hpp"

namespace viduvurar::exec {

namespace {

// These two kinds need to know at most whether a column is NULL, so the values themselves need not
// be built.
bool counts_only(const AggregateScanPlan& plan) {
  return std::all_of(plan.specs.begin(), plan.specs.end(), [](const AggregateSpec& s) {
    return s.kind == AggregateKind::CountStar || s.kind == AggregateKind::Count;
  });
}

// Whether `row` passes `where`. A WHERE error other than an interruption is
// held and the row dropped: the rows' maker may still report an earlier
// error of its own, which then comes first.
Result<bool, sql::SqlError> passes_or_hold(const ScanFilterProgram& where, std::span<const sql::Value> row,
                                           const CancelToken* cancel, std::optional<sql::SqlError>& held) {
  auto passes = where.passes(row, cancel);
  if (passes) return *passes;
  // An interruption is returned at once, because holding it would keep the walk running after a
  // cancel.
  if (passes.error().is_interrupted()) return Err{std::move(passes).error()};
  held = std::move(passes).error();
  return false;
}

// After the last row: the held WHERE error, else an interruption the last
// rows did not poll for.
Result<void, sql::SqlError> end_of_rows(std::optional<sql::SqlError>& held, const CancelToken* cancel) {
  if (held) return Err{std::move(*held)};
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  return {};
}

// The running fold: states, deferred errors, and a held WHERE error.
class FunctionRowFold {
 public:
  // The plan is kept by reference and the parameters as a span, so both must outlive the fold.
  FunctionRowFold(const AggregateScanPlan& plan, const sql::SelectStmt& block, const sql::TableSchema& layout,
                  std::span<const sql::Value> params, const CancelToken* cancel)
      : plan_(plan), scope_(eval::build_column_scope(layout.columns)), params_(params), cancel_(cancel),
        row_(layout.columns.size()) {
    if (block.where_clause) where_ = ScanFilterProgram::compile(**block.where_clause, scope_, params);
    for (const std::optional<sql::Expr>& a : plan.arguments) {
      // An aggregate without an expression still gets an empty slot, which keeps positions equal
      // to those in plan.arguments.
      arguments_.emplace_back();
      if (a) {
        arguments_.back() = ScanFilterProgram::compile(*a, scope_, params);
        expressions_ = true;
      }
    }
    // COUNT(*) with COUNT(a) qualifies; adding a WHERE, an expression argument or a SUM sends
    // every row through fold_row instead.
    counting_ = !where_ && !expressions_ && counts_only(plan);
    reset();
  }

  // Puts the fold back to its state before the first row. The compiled programs and the counting
  // choice depend only on the query and stay.
  void reset() {
    states_ = init_aggregate_states(plan_.specs);
    errors_.assign(states_.size(), std::nullopt);
    evaluation_failed_.assign(states_.size(), false);
    held_.reset();
  }

  // Handed out by reference so that the end of the walk sees an error set by a later fold, or its
  // removal by reset.
  std::optional<sql::SqlError>& held() { return held_; }
  bool counting() const noexcept { return counting_; }

  // When counting, only cell tags are read, which is what allows the cursor to skip value bytes.
  // Otherwise each cell is converted into row_, and a conversion error is returned at once rather
  // than held.
  Result<void, sql::SqlError> fold(std::span<const sql::JsonCell> cells, const sql::InterruptContext* ctx) {
    if (held_) return {};  // the walk only goes on to find an earlier error of the rows' maker
    if (counting_) return count([&](std::size_t c) { return cells[c].tag == sql::ValueTag::Null; });
    for (std::size_t c = 0; c < cells.size(); ++c) row_[c] = VIDU_TRY(sql::json_cell_value(cells[c], ctx));
    return fold_row(row_);
  }

  Result<void, sql::SqlError> fold_values(std::span<const sql::Value> row) {
    if (held_) return {};
    if (counting_) return count([&](std::size_t c) { return row[c].is_null(); });
    return fold_row(row);
  }

  // Call it only after end_of_rows has succeeded; it does not look at held_, so a WHERE error
  // would otherwise be lost.
  Result<QueryResult, sql::SqlError> finish(const sql::SelectStmt& block) {
    return finish_aggregate_scan(plan_, states_, errors_, block, params_);
  }

 private:
  template <class IsNull>
  Result<void, sql::SqlError> count(IsNull null_at) {
    // CountStar is tested first, so its column is not consulted. A row (NULL, 7) adds 1 to
    // COUNT(*), 0 to a count of column 0 and 1 to a count of column 1.
    for (std::size_t i = 0; i < states_.size(); ++i)
      if (plan_.specs[i].kind == AggregateKind::CountStar || !null_at(plan_.specs[i].column)) ++states_[i].count;
    return {};
  }

  Result<void, sql::SqlError> fold_row(std::span<const sql::Value> row) {
    // A WHERE error also arrives here as false, with held_ set, so neither this row nor a later
    // one changes the states.
    if (where_ && !VIDU_TRY(passes_or_hold(*where_, row, cancel_, held_))) return {};
    return fold_passing_row(plan_, arguments_, row, states_, errors_, evaluation_failed_, cancel_);
  }

  const AggregateScanPlan& plan_;
  eval::ColumnScope scope_;
  std::span<const sql::Value> params_;
  const CancelToken* cancel_;
  std::optional<ScanFilterProgram> where_;
  std::vector<std::optional<ScanFilterProgram>> arguments_;  // per aggregate: an expression argument
  bool expressions_ = false;
  bool counting_ = false;
  // This vector and the next two run parallel, one slot per aggregate, and are sized together in
  // reset.
  std::vector<AggregateState> states_;
  std::vector<std::optional<sql::SqlError>> errors_;
  std::vector<bool> evaluation_failed_;
  std::optional<sql::SqlError> held_;
  // Reused from one cell row to the next; it has one slot per layout column, so a row must not
  // bring more cells than that.
  std::vector<sql::Value> row_;
};

// Every row of the cursor to `on_row`, `on_restart` when the cursor starts
// over; then the held error, if any (a WHERE error yields to the cursor's).
template <class Restart, class OnRow>
Result<void, sql::SqlError> walk_function_rows(sql::JsonRowCursor& rows, const CancelToken* cancel,
                                               Restart on_restart, OnRow on_row,
                                               std::optional<sql::SqlError>& held) {
  for (;;) {
    // An error from the cursor leaves here directly, before end_of_rows can raise the held one,
    // which gives the cursor's error precedence.
    const sql::JsonRowStep step = VIDU_TRY(rows.next());
    if (step == sql::JsonRowStep::End) break;
    if (step == sql::JsonRowStep::Restart) {
      on_restart();
      continue;
    }
    VIDU_TRY(on_row(rows.cells()));
  }
  return end_of_rows(held, cancel);
}

}  // namespace

Result<QueryResult, sql::SqlError> aggregate_function_rows(const AggregateScanPlan& plan,
                                                           const sql::SelectStmt& block,
                                                           const sql::TableSchema& layout, sql::JsonRowCursor& rows,
                                                           std::span<const sql::Value> params,
                                                           const CancelToken* cancel) {
  FunctionRowFold fold(plan, block, layout, params, cancel);
  // Must come before the walk asks for its first row; it is limited to counting because every
  // other fold converts the cells.
  if (fold.counting()) rows.skip_value_bytes();
  sql::InterruptContext ctx{cancel, 0};
  const sql::InterruptContext* c = cancel ? &ctx : nullptr;
  VIDU_TRY(walk_function_rows(
      rows, cancel, [&] { fold.reset(); }, [&](std::span<const sql::JsonCell> cells) { return fold.fold(cells, c); },
      fold.held()));
  return fold.finish(block);
}

Result<QueryResult, sql::SqlError> aggregate_json_table_rows(const AggregateScanPlan& plan,
                                                             const sql::SelectStmt& block,
                                                             const sql::TableSchema& layout,
                                                             const sql::JsonTableSpec& spec,
                                                             std::span<const sql::Value> params,
                                                             const CancelToken* cancel) {
  FunctionRowFold fold(plan, block, layout, params, cancel);
  sql::InterruptContext ctx{cancel, 0};
  std::vector<std::string> columns;
  // An error from the maker returns here, ahead of any held WHERE error. This path has no restart,
  // so the fold keeps the state its constructor set.
  VIDU_TRY(json_table_rows_each(spec, params, ctx, columns, [&](std::vector<Row>& rows) -> Result<void, sql::SqlError> {
    for (const Row& row : rows) VIDU_TRY(fold.fold_values(row));
    return {};
  }));
  VIDU_TRY(end_of_rows(fold.held(), cancel));
  return fold.finish(block);
}

Result<std::vector<Row>, sql::SqlError> filter_function_rows(const sql::Expr& where, const sql::TableSchema& layout,
                                                             sql::JsonRowCursor& rows,
                                                             std::span<const sql::Value> params,
                                                             const CancelToken* cancel) {
  const eval::ColumnScope scope = eval::build_column_scope(layout.columns);
  const ScanFilterProgram program = ScanFilterProgram::compile(where, scope, params);
  sql::InterruptContext ctx{cancel, 0};
  const sql::InterruptContext* c = cancel ? &ctx : nullptr;
  std::vector<Row> kept;
  Row row(layout.columns.size());
  std::optional<sql::SqlError> held;
  const auto keep = [&](std::span<const sql::JsonCell> cells) -> Result<void, sql::SqlError> {
    // Once an error is held, later cells are not even converted, so only the cursor itself can
    // still put another error ahead of it.
    if (held) return {};
    for (std::size_t i = 0; i < cells.size(); ++i) row[i] = VIDU_TRY(sql::json_cell_value(cells[i], c));
    if (VIDU_TRY(passes_or_hold(program, row, cancel, held))) {
      kept.push_back(std::move(row));
      // The move gave the row's storage to `kept`; the slots must be rebuilt because the next row
      // is written by index.
      row.assign(layout.columns.size(), sql::Value());
    }
    return {};
  };
  VIDU_TRY(walk_function_rows(
      rows, cancel,
      [&] {
        // Without this, rows kept before the restart would stay in the result beside those of the
        // new pass.
        kept.clear();
        held.reset();
      },
      keep, held));
  return kept;
}

}  // namespace viduvurar::exec
