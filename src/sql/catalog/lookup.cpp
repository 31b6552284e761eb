/*
 * Resolves table, view and trigger names against the in-memory catalog and applies definition
 * changes to it or to the stored trees. Lookups fold the name and then probe maps keyed by folded
 * names, returning pointers into the catalog. The catalog functions change memory only and raise
 * the generation, while the record functions change only the transaction's trees, so a caller that
 * needs both in step must call both. Name substitutions and the TEMP read watch are kept per
 * thread and influence the general table lookup.
 */
#include "sql/catalog/lookup.hpp"

#include <algorithm>

#include "common/panic.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/record_reader.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/catalog/table_record_writer.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;
using sql::TableSchema;

// The thread's name-substitution stack; a push or pop while a lookup reads
// it would be a broken invariant, which single-threaded use rules out.
thread_local std::vector<NameMap<std::string>> tl_alias_stack;
// The innermost live TempTableReadWatch of the thread, or null.
thread_local TempTableReadWatch* tl_temp_watch = nullptr;

// Returns a pointer to the mapped value inside the map, so it must not be used once that entry is
// erased. A const map gives a pointer to const.
template <class M>
auto* map_find(M& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

void push_table_aliases(NameMap<std::string> map) { tl_alias_stack.push_back(std::move(map)); }

// The flag lets a caller that pushed nothing make the same call on its way out; with it set, an
// empty stack is a broken push and pop pairing.
void pop_table_aliases(bool pushed) {
  if (!pushed) return;
  VIDU_ASSERT(!tl_alias_stack.empty(), "table alias stack popped while empty");
  tl_alias_stack.pop_back();
}

// Searches from the latest map pushed, so an inner substitution hides an outer one of the same
// name. The target is returned as a copy and outlives a later pop.
std::optional<std::string> resolve_table_alias(std::string_view folded) {
  for (auto it = tl_alias_stack.rbegin(); it != tl_alias_stack.rend(); ++it) {
    if (const std::string* target = map_find(*it, folded)) return *target;
  }
  return std::nullopt;
}

// The name must already be folded, since the maps are probed as they stand. A substitution whose
// target is in neither map falls through to the later layers under the original name. A
// materialized view or TEMP alias that matches ends the search, even when its table is missing and
// the answer is null; a plain table of the same name is not tried.
const TableSchema* lookup_table_definition(const Catalog& c, std::string_view name) {
  if (!tl_alias_stack.empty()) {
    if (std::optional<std::string> target = resolve_table_alias(name)) {
      if (const TableSchema* t = map_find(c.tables, *target)) return t;
      if (const TableSchema* const* t = map_find(c.transition_tables, *target)) return *t;
    }
  }
  if (!c.matviews.empty()) {
    if (const MatviewDefinition* m = map_find(c.matviews, name)) return map_find(c.tables, m->storage_table);
  }
  if (!c.table_aliases.empty()) {
    if (const std::string* target = map_find(c.table_aliases, name)) {
      // Only the innermost watch is marked here; outer ones learn of it when the inner one is
      // destroyed. The mark is set before the table is looked up, so it does not depend on that
      // table being found.
      if (tl_temp_watch != nullptr) tl_temp_watch->seen_ = true;
      return map_find(c.tables, *target);
    }
  }
  return map_find(c.tables, name);
}

TempTableReadWatch::TempTableReadWatch() noexcept : outer_(tl_temp_watch) { tl_temp_watch = this; }

// Restoring the saved pointer is right only if watches end in the reverse order of their creation,
// as scoped locals do.
TempTableReadWatch::~TempTableReadWatch() {
  tl_temp_watch = outer_;
  if (outer_ != nullptr && seen_) outer_->seen_ = true;
}

const TableSchema* find_table(const Catalog& c, std::string_view name) {
  // The buffer has to last only for the lookup; the returned pointer refers to the catalog, not to
  // the folded name.
  std::string storage;
  return lookup_table_definition(c, fold_name_into(name, storage));
}

const TableSchema* find_stored_table(const Catalog& c, std::string_view name) {
  std::string storage;
  const std::string_view folded = fold_name_into(name, storage);
  if (!c.matviews.empty()) {
    if (const MatviewDefinition* m = map_find(c.matviews, folded)) return map_find(c.tables, m->storage_table);
  }
  return map_find(c.tables, folded);
}

bool is_matview_storage(const Catalog& c, std::string_view table_name) {
  for (const auto& [name, m] : c.matviews)
    if (names_equal(m.storage_table, table_name)) return true;
  return false;
}

const MatviewDefinition* find_matview(const Catalog& c, std::string_view name) {
  if (c.matviews.empty()) return nullptr;
  return map_find(c.matviews, fold_name(name));
}

// The view map is keyed by lower-cased names: an exact hit first; only a
// name with an upper-case ASCII letter is folded and looked up again.
const ViewDefinition* find_view(const Catalog& c, std::string_view name) {
  if (c.views.empty()) return nullptr;
  if (const ViewDefinition* exact = map_find(c.views, name)) return exact;
  std::string storage;
  const std::string_view folded = fold_name_into(name, storage);
  // An unchanged data pointer means folding gave back the input itself, so a second lookup would
  // miss again.
  if (folded.data() == name.data()) return nullptr;
  return map_find(c.views, folded);
}

const std::string* temp_table_target(const Catalog& c, std::string_view name) {
  return map_find(c.table_aliases, fold_name(name));
}

namespace {

// The TEMP alias whose table is stored under `stored_name`, or null.
const std::string* temp_alias_of(const Catalog& c, std::string_view stored_name) {
  // The map runs from alias to target, so going back from a target takes a scan. The result points
  // at the map's own key and lasts as long as that alias entry.
  if (c.table_aliases.empty()) return nullptr;
  const std::string folded = fold_name(stored_name);
  for (const auto& [alias, target] : c.table_aliases)
    if (fold_name(target) == folded) return &alias;
  return nullptr;
}

}  // namespace

bool is_temp_table(const Catalog& c, std::string_view stored_name) { return temp_alias_of(c, stored_name) != nullptr; }

std::string user_table_name(const Catalog& c, std::string_view stored_name) {
  const std::string* alias = temp_alias_of(c, stored_name);
  return alias != nullptr ? *alias : std::string(stored_name);
}

bool relation_name_in_use(const Catalog& c, std::string_view name) {
  const std::string folded = fold_name(name);
  // The two further probes matter when a materialized view or alias exists but its table does not:
  // find_table then returns null although the name is taken.
  return find_table(c, folded) != nullptr || map_find(c.matviews, folded) != nullptr ||
         map_find(c.table_aliases, folded) != nullptr;
}

void catalog_put_table(Catalog& c, TableSchema table) {
  // The key is made before the table is moved into the map, because the move may leave its name
  // empty.
  std::string key = fold_name(table.name);
  c.tables.insert_or_assign(std::move(key), std::move(table));
  validate_table_schema(c);
  ++c.generation;
}

std::optional<TableSchema> catalog_remove_table(Catalog& c, std::string_view name) {
  auto it = c.tables.find(fold_name(name));
  if (it == c.tables.end()) return std::nullopt;
  // The definition is moved out before the erase destroys its entry. An unknown name has already
  // returned, leaving the notes and generation untouched.
  std::optional<TableSchema> out = std::move(it->second);
  c.tables.erase(it);
  validate_table_schema(c);
  ++c.generation;
  return out;
}

Result<void, SqlError> store_table_schema(storage::WriteTxn& txn, const TableSchema& table) {
  const std::string key = fold_name(table.name);
  // Encoding comes before the insert, so a definition that fails to encode writes nothing.
  const std::string record = VIDU_TRY(sql::encode_table_schema(table));
  VIDU_TRY(txn.insert(kSchemaTree, as_bytes_of(key), as_bytes_of(record)));
  return {};
}

Result<void, SqlError> delete_schema_record(storage::WriteTxn& txn, std::string_view name) {
  const std::string key = fold_name(name);
  auto deleted = txn.delete_key(kSchemaTree, as_bytes_of(key));
  if (!deleted.ok()) {
    if (deleted.error().is(storage::StorageError::Kind::TableNotFound))
      return Err{SqlError::table_not_found(std::string(name))};
    return Err{SqlError(std::move(deleted).error())};
  }
  return {};
}

// The table key is a copy, but the trigger pointer refers into that table's list. Adding a trigger
// there can reallocate or reorder the list, so the pointer must not be kept across it.
std::optional<std::pair<std::string, const TriggerDefinition*>> find_trigger_by_name(const Catalog& c,
                                                                                     std::string_view name) {
  const std::string folded = fold_name(name);
  for (const auto& [table, list] : c.triggers)
    for (const TriggerDefinition& t : list)
      if (names_equal(t.name, folded)) return std::pair{table, &t};
  return std::nullopt;
}

void sort_triggers_by_name(std::vector<TriggerDefinition>& list) {
  // Case counts in this comparison, so "B" comes before "a", although name lookups ignore case.
  // Equal names stay in the order they were added.
  std::stable_sort(list.begin(), list.end(),
                   [](const TriggerDefinition& a, const TriggerDefinition& b) { return a.name < b.name; });
}

void catalog_add_trigger(Catalog& c, TriggerDefinition trigger) {
  // Indexing creates an empty list for a table's first trigger. The target is read here, before
  // the trigger is moved into the list.
  std::vector<TriggerDefinition>& list = c.triggers[fold_name(trigger.target)];
  list.push_back(std::move(trigger));
  sort_triggers_by_name(list);
  ++c.generation;
}

Result<void, SqlError> delete_trigger_record(storage::WriteTxn& txn, std::string_view name) {
  // An existing tree is the normal case, so that one error is ignored. A missing tree is created,
  // and so stays in the transaction even if there was no record to delete.
  auto created = txn.create_table(kTriggersTree);
  if (!created.ok() && !created.error().is(storage::StorageError::Kind::TableAlreadyExists))
    return Err{SqlError(std::move(created).error())};
  const std::string key = fold_name(name);
  VIDU_TRY(txn.delete_key(kTriggersTree, as_bytes_of(key)));
  return {};
}

Result<void, SqlError> delete_view_record(storage::WriteTxn& txn, std::string_view name) {
  const std::string key = fold_name(name);
  auto deleted = txn.delete_key(kViewsTree, as_bytes_of(key));
  if (!deleted.ok()) {
    if (deleted.error().is(storage::StorageError::Kind::TableNotFound))
      return Err{SqlError::view_not_found(std::string(name))};
    return Err{SqlError(std::move(deleted).error())};
  }
  return {};
}

// Unlike removing a table, this does not recompute the validation notes; only the generation
// changes.
std::optional<ViewDefinition> catalog_remove_view(Catalog& c, std::string_view name) {
  auto it = c.views.find(fold_name(name));
  if (it == c.views.end()) return std::nullopt;
  std::optional<ViewDefinition> out = std::move(it->second);
  c.views.erase(it);
  ++c.generation;
  return out;
}

}  // namespace viduvurar::catalog
