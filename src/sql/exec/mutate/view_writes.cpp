/*
 * Serves UPDATE and DELETE on a view by reading the matching view rows into memory with an
 * ordinary SELECT, then firing the INSTEAD OF triggers row by row over that list. Because the list
 * is complete before the first trigger fires, what a trigger body changes neither adds nor removes
 * rows still to be visited, nor alters their OLD values. No table is written directly here; the
 * effect on stored data comes from the trigger bodies. An error at one row ends the loop, with the
 * triggers of earlier rows already fired in the transaction.
 */
#include "sql/exec/mutate/view_writes.hpp"

#include "sql/eval/run_parameters.hpp"
#include "sql/catalog/names.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/triggers/triggers.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/exec/mutate/write_subqueries.hpp"
#include "sql/exec/select/select_runners.hpp"

namespace viduvurar::exec {

namespace {

// A row's value at index i belongs to `columns[i]`; the width check during reading makes a column
// index valid in every row held here.
struct ViewRows {
  std::vector<sql::ColumnDef> columns;
  std::vector<Row> rows;
};

// SELECT * FROM view [WHERE ...], inside the write transaction.
Result<ViewRows, sql::SqlError> read_view_rows(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                               const catalog::ViewDefinition& view,
                                               const std::optional<sql::Box<sql::Expr>>& where,
                                               std::span<const sql::Value> params) {
  sql::SelectStmt select;
  select.columns.push_back(sql::SelectItem::all_columns());
  select.from = view.name;
  select.where_clause = where;
  sql::SelectQuery query;
  query.body = sql::SelectBody{sql::Box<sql::SelectStmt>(std::move(select))};
  BodyResult result = VIDU_TRY(run_read_query(RunView(txn, params), catalog, query));
  ViewRows out;
  if (!result.result) return out;
  // Aliases replace the result's names by position: aliases (x, y) over a result named (a, b) make
  // the row (1, 2) read as x = 1, y = 2.
  const std::vector<std::string>& names = view.column_aliases.empty() ? result.result->names : view.column_aliases;
  for (std::size_t i = 0; i < names.size(); ++i) {
    sql::ColumnDef c;
    // Folded here so that the SET targets, folded the same way, can be matched with plain string
    // equality.
    c.name = catalog::fold_name(names[i]);
    c.position = static_cast<std::uint16_t>(i);
    out.columns.push_back(std::move(c));
  }
  for (Row& r : result.result->rows) {
    // Later code indexes rows by column position, so a narrower row would be read out of bounds.
    // The test runs per row, so an empty result does not trip it.
    if (r.size() != names.size())
      return Err{sql::SqlError::unsupported("view source row width does not match column aliases")};
    out.rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace

bool view_has_instead_of(const catalog::Catalog& catalog, std::string_view view, sql::TriggerEvent::Kind event) {
  return has_row_trigger(catalog, view, sql::TriggerTiming::InsteadOf, catalog::TriggerEventRequest{event, {}});
}

Result<std::uint64_t, sql::SqlError> delete_through_view(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                         const catalog::ViewDefinition& view,
                                                         const sql::DeleteStmt& stmt,
                                                         std::span<const sql::Value> params) {
  const ViewRows v = VIDU_TRY(read_view_rows(txn, catalog, view, stmt.where_clause, params));
  const catalog::TriggerEventRequest event{sql::TriggerEvent::Kind::Delete, {}};
  for (const Row& row : v.rows)
    VIDU_TRY(fire_triggers(txn, catalog, view.name, sql::TriggerTiming::InsteadOf, event, &row, nullptr, v.columns));
  return v.rows.size();
}

Result<std::uint64_t, sql::SqlError> update_through_view(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                         const catalog::ViewDefinition& view,
                                                         const sql::UpdateStmt& stmt,
                                                         std::span<const sql::Value> params) {
  const ViewRows v = VIDU_TRY(read_view_rows(txn, catalog, view, stmt.where_clause, params));
  // One entry per assignment, in SET order: with columns (a, b, c), SET c = 1, a = 2 gives {2, 0}.
  std::vector<std::size_t> positions;
  for (const sql::Assignment& a : stmt.assignments) {
    const std::string target = catalog::fold_name(a.column);
    // The column count serves as the "not found" mark; if two columns share a name, the first one
    // is taken.
    std::size_t at = v.columns.size();
    for (std::size_t i = 0; i < v.columns.size(); ++i)
      if (v.columns[i].name == target) {
        at = i;
        break;
      }
    // Unknown targets are refused before any trigger fires.
    if (at == v.columns.size()) return Err{sql::SqlError::column_not_found(a.column)};
    positions.push_back(at);
  }
  // Subqueries of the SET values run in the transaction: once when they do
  // not read the view's row, else once per row with the row bound in.
  sql::TableSchema columns;
  // The subquery rewrite takes a table schema, so the view's name and columns are put into one.
  columns.name = view.name;
  columns.columns = v.columns;
  // The WHERE is passed as null because reading the view rows has already applied it.
  const RewrittenWrite set = VIDU_TRY(rewrite_write_subqueries(txn, catalog, columns, stmt.table, nullptr,
                                                               stmt.assignments, SharedNameMap{}, params, false));
  const eval::ColumnScope scope = eval::build_column_scope(v.columns);
  catalog::TriggerEventRequest event{sql::TriggerEvent::Kind::Update, {}};
  for (const sql::Assignment& a : stmt.assignments) event.columns.push_back(a.column);
  for (const Row& old_row : v.rows) {
    // `list[i]` is paired with `positions[i]` below, so both forms of the SET list must keep the
    // statement's order.
    const std::vector<sql::Assignment> list = set.row_binder ? VIDU_TRY(set.row_binder(txn, old_row)) : set.set_list;
    Row new_row = old_row;
    // Values are computed from `old_row` while `new_row` is filled, so SET a = b, b = a turns (1,
    // 2) into (2, 1). A column assigned twice keeps the later value.
    for (std::size_t i = 0; i < positions.size(); ++i)
      new_row[positions[i]] = VIDU_TRY(eval::eval_in_row(list[i].value, scope, old_row, params, txn.cancel().get()));
    VIDU_TRY(fire_triggers(txn, catalog, view.name, sql::TriggerTiming::InsteadOf, event, &old_row, &new_row,
                           v.columns));
  }
  return v.rows.size();
}

}  // namespace viduvurar::exec
