// Finding definitions in a connection's catalog, recording a changed table
// definition in it and in the "_schema" tree, and the small helpers that keep
// the stored trees and the in-memory maps of tables, views and triggers in
// step.
//
// Table names are case-insensitive for ASCII letters only. `find_table`
// resolves a name through three layers before the table map: the thread's
// stack of name substitutions (trigger transition tables), the materialized
// views (which answer with their storage table), and the connection's TEMP
// aliases. Foreign keys resolve their parent with `find_stored_table`
// instead, which reads the table map (and a materialized view's storage
// table) only: a TEMP table or a transition table named like a parent never
// stands in for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

// The general table lookup: folds the name, then `lookup_table_definition`.
const sql::TableSchema* find_table(const Catalog& catalog, std::string_view name);
// Resolution of an already folded name: alias stack (table map, then
// transition tables), materialized views, TEMP aliases, table map.
const sql::TableSchema* lookup_table_definition(const Catalog& catalog, std::string_view folded);
// The table a stored foreign key names: the materialized view of that
// (folded) name answers with its storage table, otherwise the table map.
const sql::TableSchema* find_stored_table(const Catalog& catalog, std::string_view name);

const MatviewDefinition* find_matview(const Catalog& catalog, std::string_view name);
// Whether a stored table holds the rows of a materialized view.
bool is_matview_storage(const Catalog& catalog, std::string_view table_name);
const ViewDefinition* find_view(const Catalog& catalog, std::string_view name);

// The internal name of the connection's TEMP table that `name` stands for
// (through the TEMP alias map), or null.
const std::string* temp_table_target(const Catalog& catalog, std::string_view name);
// Whether a stored table name is one of the connection's TEMP tables.
bool is_temp_table(const Catalog& catalog, std::string_view stored_name);

// While one lives, notes whether a table lookup on this thread resolved a
// name through the TEMP alias map (a query read a TEMP table, directly or
// through a view). Watches nest: an inner one restores the outer on exit,
// and what it saw is passed on to the outer.
class TempTableReadWatch {
 public:
  TempTableReadWatch() noexcept;
  ~TempTableReadWatch();
  TempTableReadWatch(const TempTableReadWatch&) = delete;
  TempTableReadWatch& operator=(const TempTableReadWatch&) = delete;
  bool seen() const noexcept { return seen_; }

 private:
  TempTableReadWatch* outer_;
  bool seen_ = false;
  friend const sql::TableSchema* lookup_table_definition(const Catalog& c, std::string_view name);
};
// The name a user knows a stored table by: the TEMP alias of one of the
// connection's TEMP tables, the stored name itself otherwise (for messages).
std::string user_table_name(const Catalog& catalog, std::string_view stored_name);

// Whether CREATE TABLE must treat the name as taken: a table (through
// find_table), a materialized view, or a TEMP alias.
bool relation_name_in_use(const Catalog& catalog, std::string_view name);

// The thread's stack of name-substitution maps (transition-table alias ->
// internal table name). The trigger machinery pushes a map before a trigger
// body runs and pops it afterwards; `pop` pops only when `pushed` is true.
void push_table_aliases(NameMap<std::string> map);
void pop_table_aliases(bool pushed);
std::optional<std::string> resolve_table_alias(std::string_view folded);

// Stores a definition under its folded name (replacing one), recomputes the
// validation notes and raises `generation` by one.
void catalog_put_table(Catalog& catalog, sql::TableSchema table);
// Removes the definition of the folded name; when one was removed, the
// notes are recomputed and `generation` rises by one.
std::optional<sql::TableSchema> catalog_remove_table(Catalog& catalog, std::string_view name);
// Writes the definition record into "_schema" under the folded name.
Result<void, sql::SqlError> store_table_schema(storage::WriteTxn& txn, const sql::TableSchema& table);
// Deletes the "_schema" record of the folded name; a missing record is no
// error, a missing "_schema" tree is TableNotFound with the name as passed.
Result<void, sql::SqlError> delete_schema_record(storage::WriteTxn& txn, std::string_view name);

// The owning table's key and the first trigger whose name equals `name`
// ignoring ASCII case.
std::optional<std::pair<std::string, const TriggerDefinition*>> find_trigger_by_name(const Catalog& catalog,
                                                                                     std::string_view name);
// Appends a trigger to its table's list, keeps the list ordered by name
// bytes (a prefix first) and raises `generation` by one.
void catalog_add_trigger(Catalog& catalog, TriggerDefinition trigger);
// Creates "_triggers" when missing, then deletes the folded name's record.
Result<void, sql::SqlError> delete_trigger_record(storage::WriteTxn& txn, std::string_view name);
// Deletes the folded name from "_views"; a missing tree is ViewNotFound.
Result<void, sql::SqlError> delete_view_record(storage::WriteTxn& txn, std::string_view name);
// Removes the view of the folded name; `generation` rises when one was removed.
std::optional<ViewDefinition> catalog_remove_view(Catalog& catalog, std::string_view name);

// Orders a trigger list by name bytes, stably.
void sort_triggers_by_name(std::vector<TriggerDefinition>& list);

}  // namespace viduvurar::catalog
