#include "sql/exec/mutate/update.hpp"

#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/exec/mutate/batched_update.hpp"
#include "sql/exec/mutate/rewrite_rows.hpp"
#include "sql/exec/mutate/scan_for_write.hpp"
#include "sql/exec/write/row_mutation.hpp"
#include "sql/exec/mutate/set_row_write.hpp"
#include "sql/exec/mutate/view_writes.hpp"
#include "sql/exec/mutate/write_subqueries.hpp"
#include "sql/plan/planner.hpp"

namespace viduvurar::exec {

namespace {

// Every SET target names a column that may be assigned; checked before any
// row is read, so that the statement fails the same way whether or not a row
// matches.
Result<void, sql::SqlError> check_set_targets(const sql::TableSchema& table, std::span<const sql::Assignment> list) {
  for (const sql::Assignment& a : list) {
    const sql::ColumnDef* target = nullptr;
    for (const sql::ColumnDef& c : table.columns)
      if (catalog::names_equal(c.name, a.column)) {
        target = &c;
        break;
      }
    if (!target) return Err{sql::SqlError::column_not_found(a.column)};
    if (target->generated_kind != sql::GeneratedColumnKind::None)
      return Err{sql::SqlError::cannot_update_generated_column(target->name)};
  }
  return {};
}

}  // namespace

Result<WriteOutcome, sql::SqlError> execute_update(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                   const sql::UpdateStmt& stmt, std::span<const sql::Value> params,
                                                   const SharedNameMap* named, const WriteShape* shape) {
  const CancelTokenRef cancel = txn.cancel();
  const WriteTarget target = VIDU_TRY(resolve_write_target(catalog, stmt.table, sql::TriggerEvent::Kind::Update));
  if (target.view) {
    WriteOutcome out;
    out.count = VIDU_TRY(update_through_view(txn, catalog, *target.view, stmt, params));
    return out;
  }
  // A copy (trigger bodies may change the catalog while the statement
  // runs), shared with the mutation task, as is the column scope.
  // A compiled shape brings both, and a statement without subqueries,
  // which is its own rewrite.
  const auto shared_table = shape ? shape->table : std::make_shared<const sql::TableSchema>(*target.table);
  const sql::TableSchema& table = *shared_table;
  VIDU_TRY(check_set_targets(table, stmt.assignments));
  RewrittenWrite rewritten;
  sql::UpdateStmt rewritten_stmt;
  if (shape) {
    VIDU_TRY(begin_plain_table_write(txn, catalog, table, stmt.assignments));
  } else {
    rewritten = VIDU_TRY(begin_table_write(txn, catalog, table, stmt.table,
                                           stmt.where_clause ? stmt.where_clause->get() : nullptr, stmt.assignments,
                                           named, params));
    rewritten_stmt.table = stmt.table;
    rewritten_stmt.assignments = rewritten.set_list;
    if (rewritten.where) rewritten_stmt.where_clause = sql::Box<sql::Expr>(*rewritten.where);
    rewritten_stmt.returning = stmt.returning;
  }
  const sql::UpdateStmt& plain = shape ? stmt : rewritten_stmt;
  const sql::Expr* where = plain.where_clause ? plain.where_clause->get() : nullptr;
  const auto shared_scope =
      shape ? shape->scope : std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
  const eval::ColumnScope& scope = *shared_scope;
  if (!rewritten.row_binder) {
    if (auto count = VIDU_TRY(rewrite_updated_rows(txn, catalog, plain, table, scope, params))) {
      WriteOutcome out;
      out.count = *count;
      return out;
    }
  }

  // A path whose range alone decides the WHERE hands over just the rows it keeps.
  const plan::AccessPath path =
      plan::plan_access_path(table, where, false, params, plan::write_path_options());
  const sql::Expr* tested = plan::path_expresses_where(path) ? nullptr : where;
  std::vector<KeyedRow> rows;
  if (rewritten.row_binder && update_is_unwatched(catalog, plain, table)) {
    // Per-row SET values over a table nothing watches: the candidates are
    // kept flat with their stored records, which the new rows patch.
    FlatCandidates flat;
    VIDU_TRY(scan_for_write_flat(txn, table, path, flat));
    const std::vector<std::size_t> kept = VIDU_TRY(filter_flat_by_where(flat, tested, scope, params, cancel.get()));
    if (auto count = VIDU_TRY(write_per_row_set(txn, table, scope, rewritten.set_list, flat, kept,
                                                rewritten.snapshot_exprs, rewritten.snapshot_ahead, params))) {
      WriteOutcome out;
      out.count = *count;
      return out;
    }
    rows = keyed_rows(flat, kept);
  } else {
    std::vector<WriteCandidate> candidates = VIDU_TRY(scan_for_write(txn, table, path, &scope));
    rows = VIDU_TRY(filter_rows_by_where(std::move(candidates), tested, scope, params, cancel.get()));
    if (!rewritten.row_binder && update_is_batchable(catalog, table, catalog::fold_name(stmt.table),
                                                     plain.assignments, stmt.returning.has_value())) {
      WriteOutcome out;
      out.count = VIDU_TRY(update_rows_batched(
          txn, catalog, table, shape ? stmt.assignments : std::move(rewritten_stmt.assignments), std::move(rows), params));
      return out;
    }
  }
  MutationSpec spec;
  spec.mode = rewritten.row_binder ? MutationSpec::Mode::PerRowSet : MutationSpec::Mode::FixedSet;
  spec.set_list = shape ? stmt.assignments : std::move(rewritten_stmt.assignments);
  // SET values whose subqueries read the row: every row's values are
  // computed before the engine writes any.
  spec.binder = rewritten.row_binder ? rewritten.snapshot_binder : nullptr;
  spec.params = params;
  MutationTask task = VIDU_TRY(prepare_mutation_task(
      txn, catalog, shared_table, shared_scope, std::move(spec), stmt.returning.has_value(), std::move(rows), true,
      shape ? shape->index_exprs : nullptr, shape ? shape->index_columns : nullptr));
  std::vector<DeferredFkCheck> deferred;
  MutationResult applied = VIDU_TRY(apply_row_mutation(txn, catalog, std::move(task), deferred,
                                                       rewritten.row_binder ? &rewritten.row_binder : nullptr));
  VIDU_TRY(enforce_foreign_keys_for_change(txn, catalog, std::move(deferred)));
  return finish_write_result(applied.changed, applied.count, table, stmt.returning, params, cancel.get());
}

}  // namespace viduvurar::exec
