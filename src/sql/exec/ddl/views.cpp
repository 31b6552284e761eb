/*
 * Keeps each view in two places, a record in the views tree and an entry in the in-memory catalog,
 * and changes them together. Within both creating and dropping, the transaction is written first
 * and the catalog last, so a step that returns an error leaves the catalog maps as they were.
 * Dropping goes through a shared helper that also takes the view's triggers along.
 */
#include "sql/exec/ddl/views.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/exec/ddl/drop.hpp"
#include "sql/exec/triggers/triggers.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::exec {

using sql::SqlError;

void catalog_put_view(catalog::Catalog& c, catalog::ViewDefinition view) {
  // The key must be computed before view is moved into the map.
  std::string key = catalog::fold_name(view.name);
  c.views.insert_or_assign(std::move(key), std::move(view));
  ++c.generation;
}

Result<void, SqlError> execute_create_view(storage::WriteTxn& txn, catalog::Catalog& c, const sql::CreateViewStmt& s) {
  const std::string name = catalog::fold_name(s.name);
  // Tested ahead of the view lookup, so neither IF NOT EXISTS nor OR REPLACE gets past a name this
  // check reports as taken.
  if (catalog::relation_name_in_use(c, name)) return Err{SqlError::table_already_exists(s.name)};
  VIDU_TRY(catalog::check_reserved_table_name(s.name));
  const catalog::ViewDefinition* existing = catalog::find_view(c, name);
  if (existing != nullptr && !s.or_replace) {
    if (s.if_not_exists) return {};
    return Err{SqlError::view_already_exists(existing->name)};
  }
  // Parsed only for validation; the record stores the statement's SQL text.
  const sql::Statement body = VIDU_TRY(sql::parse_single_statement(s.sql, false));
  if (!body.is<sql::SelectQuery>()) return Err{SqlError::parse("view body must be a SELECT statement")};
  // The tree is created on demand, so finding it already there is the normal case after the first
  // view.
  auto created = txn.create_table(catalog::kViewsTree);
  if (!created.ok() && !created.error().is(storage::StorageError::Kind::TableAlreadyExists))
    return Err{SqlError(std::move(created).error())};
  // The old record is deleted before the new one is inserted under the same folded name. Triggers
  // of a replaced view are not touched here.
  if (existing != nullptr) VIDU_TRY(catalog::delete_view_record(txn, name));
  catalog::ViewDefinition def{name, s.sql, s.column_aliases};
  const std::string record = VIDU_TRY(catalog::encode_view_metadata(def));
  VIDU_TRY(txn.insert(catalog::kViewsTree, as_bytes_of(name), as_bytes_of(record)));
  catalog_put_view(c, std::move(def));
  return {};
}

Result<void, SqlError> drop_view_entries(storage::WriteTxn& txn, catalog::Catalog& c, std::string_view folded,
                                         std::string_view written) {
  // Names are collected while the catalog still lists the triggers, because their records are
  // deleted by name before the catalog entries go.
  std::vector<std::string> triggers;
  for (const catalog::TriggerDefinition& t : triggers_of_table(c, folded)) triggers.push_back(t.name);
  VIDU_TRY(catalog::delete_view_record(txn, written));
  for (const std::string& t : triggers) VIDU_TRY(catalog::delete_trigger_record(txn, t));
  catalog_take_table_triggers(c, folded);
  catalog::catalog_remove_view(c, folded);
  return {};
}

Result<void, SqlError> execute_drop_view(storage::WriteTxn& txn, catalog::Catalog& c, const sql::DropViewStmt& s) {
  const std::string name = catalog::fold_name(s.name);
  if (catalog::find_view(c, name) == nullptr) {
    if (s.if_exists) return {};
    return Err{SqlError::view_not_found(s.name)};
  }
  return drop_view_entries(txn, c, name, s.name);
}

}  // namespace viduvurar::exec
