/*
 * Runs a DELETE by trying the cheapest removal that fits before falling back to row-by-row work. A
 * view target is handed off at once; a table target goes through whole-table clearing, then
 * key-range removal, and an empty optional from either means the next form is tried. Otherwise the
 * candidate rows are collected and filtered by the WHERE before any of them is removed. They then
 * leave either through key lists gathered per tree, or through a mutation task followed by its
 * deferred foreign-key checks.
 */
#include "sql/exec/mutate/delete.hpp"

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/exec/index/gathered_entries.hpp"
#include "sql/exec/write/fk_actions.hpp"
#include "sql/exec/mutate/range_delete.hpp"
#include "sql/exec/write/row_mutation.hpp"
#include "sql/exec/mutate/view_writes.hpp"
#include "sql/exec/mutate/write_subqueries.hpp"

namespace viduvurar::exec {

namespace {

// The truncate fast path, or nothing when it does not apply.
Result<std::optional<WriteOutcome>, sql::SqlError> try_delete_all_rows(storage::WriteTxn& txn,
                                                                      catalog::Catalog& catalog,
                                                                      const sql::TableSchema& table,
                                                                      std::string_view folded,
                                                                      const sql::DeleteStmt& stmt, bool has_where,
                                                                      std::span<const sql::Value> params) {
  // An empty optional says the fast path does not apply; each such return comes before the first
  // write, so the caller can go on with another form.
  if (has_where) return std::optional<WriteOutcome>();
  if (!fk_child_tables(catalog, table.name).empty()) return std::optional<WriteOutcome>();
  // References are looked up under the folded name as well as the schema's own spelling; when the
  // two are equal the second lookup would only repeat the first.
  if (folded != table.name && !fk_child_tables(catalog, folded).empty()) return std::optional<WriteOutcome>();
  if (has_before_after_trigger(catalog, table.name, sql::TriggerEvent::Kind::Delete, std::nullopt))
    return std::optional<WriteOutcome>();
  // execute_delete tests the same pair of conditions before its gathered-key removal, so a
  // RETURNING delete on a table with foreign keys ends up in the mutation task.
  if (stmt.returning && !table.foreign_keys.empty()) return std::optional<WriteOutcome>();

  // Stays empty without RETURNING; the row count then comes from clearing the tree, not from this
  // vector.
  std::vector<KeyedChange> gathered;
  // The rows must be read before the trees are cleared, since RETURNING needs their old values.
  if (stmt.returning) {
    for (WriteCandidate& c : VIDU_TRY(scan_for_write(txn, table, nullptr, {})))
      gathered.push_back(KeyedChange{{}, std::move(c.row), std::nullopt});
    // An already empty table ends the statement with count 0 and touches no tree. The optional is
    // engaged here, so the caller does not try another form.
    if (gathered.empty())
      return std::optional<WriteOutcome>(
          VIDU_TRY(finish_write_result(gathered, 0, table, stmt.returning, params, txn.cancel().get())));
  }
  const std::uint64_t count = VIDU_TRY(txn.clear_table(table.name));
  for (const sql::IndexSchema& ix : table.indexes) {
    auto cleared = txn.clear_table(catalog::index_tree_name(table.name, ix.name));
    // An index whose tree does not exist has nothing to clear, so that one error is passed over;
    // any other storage error fails the statement.
    if (!cleared.ok() && cleared.error().kind() != storage::StorageError::Kind::TableNotFound)
      return Err{sql::SqlError::storage(std::move(cleared).error())};
  }
  return std::optional<WriteOutcome>(
      VIDU_TRY(finish_write_result(gathered, count, table, stmt.returning, params, txn.cancel().get())));
}

// The chosen rows of a table nothing observes on delete (delete_is_unobserved):
// every index entry and every row gathered first (the entries in row order,
// so a failing partial-index predicate or key expression fails as the
// row-by-row removal would, before anything is written), then each tree's
// keys removed in key order.
Result<void, sql::SqlError> delete_unobserved_rows(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                   const eval::ColumnScope& scope, const std::vector<KeyedRow>& rows) {
  const CancelTokenRef cancel = txn.cancel();
  // One key list per index, in the order of table.indexes; the removal loop below pairs them by
  // position.
  std::vector<GatheredKeys> entries(table.indexes.size());
  GatheredKeys keys;
  std::vector<sql::Value> key_values(table.primary_key.size());
  sql::ByteBuffer entry_key, entry_value;
  const IndexExpressions exprs(table, scope);
  for (const KeyedRow& r : rows) {
    if (is_cancelled(cancel)) return Err{sql::SqlError::interrupted()};
    // primary_key holds column positions in key order: with primary_key {2, 0}, key_values becomes
    // {row[2], row[0]}.
    for (std::size_t p = 0; p < table.primary_key.size(); ++p) key_values[p] = r.row[table.primary_key[p]];
    VIDU_TRY(gather_row_entries(table, exprs, r.row, key_values, cancel, entries, entry_key, entry_value));
    keys.add(r.key);
  }
  // Reached only once every row has been gathered, so a cancellation or a failing expression in
  // the loop returns with nothing removed.
  VIDU_TRY(remove_gathered_keys(txn, table.name, keys));
  for (std::size_t i = 0; i < entries.size(); ++i)
    VIDU_TRY(remove_gathered_keys(txn, catalog::index_tree_name(table.name, table.indexes[i].name), entries[i]));
  return {};
}

}  // namespace

Result<WriteOutcome, sql::SqlError> execute_delete(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                   const sql::DeleteStmt& stmt,
                                                   std::span<const sql::Value> params,
                                                   const SharedNameMap* named, const WriteShape* shape) {
  const CancelTokenRef cancel = txn.cancel();
  const WriteTarget target = VIDU_TRY(resolve_write_target(catalog, stmt.table, sql::TriggerEvent::Kind::Delete));
  if (target.view) {
    WriteOutcome out;
    out.count = VIDU_TRY(delete_through_view(txn, catalog, *target.view, stmt, params));
    return out;
  }
  // A copy: trigger bodies may change the catalog while the statement runs.
  // The mutation task shares it, and the column scope.
  // A compiled shape brings both, and a WHERE without subqueries, which is
  // its own rewrite.
  const auto shared_table = shape ? shape->table : std::make_shared<const sql::TableSchema>(*target.table);
  const sql::TableSchema& table = *shared_table;
  // Declared outside the branch because `where` may point into it, and is still read when the
  // candidates are filtered.
  RewrittenWrite rewritten;
  if (shape) {
    VIDU_TRY(begin_plain_table_write(txn, catalog, table, {}));
  } else {
    rewritten = VIDU_TRY(begin_table_write(txn, catalog, table, stmt.table,
                                           stmt.where_clause ? stmt.where_clause->get() : nullptr, {}, named,
                                           params));
  }
  const sql::Expr* where = shape ? (stmt.where_clause ? stmt.where_clause->get() : nullptr)
                                 : (rewritten.where ? &*rewritten.where : nullptr);
  if (auto done = VIDU_TRY(try_delete_all_rows(txn, catalog, table, catalog::fold_name(stmt.table), stmt, where != nullptr, params)))
    return std::move(*done);
  // The optional is tested for presence, not value: a count of 0 still ends the statement here.
  // This outcome carries a count and no returned rows.
  if (auto count = VIDU_TRY(try_delete_key_range(txn, catalog, table, catalog::fold_name(stmt.table), where,
                                                 params, stmt.returning.has_value()))) {
    WriteOutcome out;
    out.count = *count;
    return out;
  }

  const auto shared_scope =
      shape ? shape->scope : std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
  const eval::ColumnScope& scope = *shared_scope;
  std::vector<WriteCandidate> candidates = VIDU_TRY(scan_for_write(
      txn, table, plan::plan_access_path(table, where, false, params, plan::write_path_options()), &scope));
  // The access path only chooses which rows to read; the complete WHERE is applied here to decide
  // which are deleted.
  std::vector<KeyedRow> rows = VIDU_TRY(filter_rows_by_where(std::move(candidates), where, scope, params, cancel.get()));
  if (delete_is_unobserved(catalog, table, catalog::fold_name(stmt.table)) &&
      !(stmt.returning && !table.foreign_keys.empty())) {
    // Must run before the rows are moved into `removed`, because it reads their keys and column
    // values.
    VIDU_TRY(delete_unobserved_rows(txn, table, scope, rows));
    std::vector<KeyedChange> removed;
    if (stmt.returning) {
      removed.reserve(rows.size());
      for (KeyedRow& r : rows) removed.push_back(KeyedChange{std::move(r.key), std::move(r.row), std::nullopt});
    }
    // Moving the elements out does not shrink the vector, so rows.size() is still the number
    // deleted: 3 for three matched rows, with or without RETURNING.
    return finish_write_result(removed, rows.size(), table, stmt.returning, params, cancel.get());
  }

  // Takes over `rows`, so from here the count and the changed rows come from `applied`.
  MutationTask task = VIDU_TRY(prepare_mutation_task(txn, catalog, shared_table, shared_scope, MutationSpec{},
                                                     stmt.returning.has_value(), std::move(rows), true,
                                                     shape ? shape->index_exprs : nullptr));
  std::vector<DeferredFkCheck> deferred;
  MutationResult applied = VIDU_TRY(apply_row_mutation(txn, catalog, std::move(task), deferred, nullptr));
  // Runs after the whole row set has been applied, and a failed check returns its error before any
  // result is built.
  VIDU_TRY(enforce_foreign_keys_for_change(txn, catalog, std::move(deferred)));
  return finish_write_result(applied.changed, applied.count, table, stmt.returning, params, cancel.get());
}

}  // namespace viduvurar::exec
