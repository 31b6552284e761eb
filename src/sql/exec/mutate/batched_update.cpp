/*
 * Decides whether an UPDATE may defer its tree writes, and carries out one that does. The rows are
 * gone through once: each is checked, encoded and compared with its old form, its unique-index
 * entries are written at once, and its record and other index entries are gathered. After the last
 * row the records are replaced in one batch, then each remaining index loses its old entries and
 * gains its new ones. An error at any row ends the run before the gathered writes begin, but
 * unique-index writes of earlier rows have already been made.
 */
#include "sql/exec/mutate/batched_update.hpp"

#include <algorithm>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/names.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/write/fk_actions.hpp"
#include "sql/exec/index/gathered_entries.hpp"
#include "sql/exec/write/row_mutation.hpp"
#include "storage/format.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::exec {

namespace {

// The deferred writes of one non-unique index.
struct IndexWrites {
  GatheredKeys removed;
  // Grows in step with added_values: entry i of one belongs to entry i of the other.
  GatheredKeys added_keys;
  GatheredKeys added_values;
};

// The size limits WriteTxn::insert checks, as it reports them.
Result<void, sql::SqlError> check_entry_limits(ByteView key, ByteView value) {
  // The key is tested before the value, so an entry that breaks both limits reports its key. A
  // size equal to the limit passes.
  if (key.size() > storage::kMaxKeySize)
    return Err{sql::SqlError::storage(storage::StorageError::key_too_large(key.size(), storage::kMaxKeySize))};
  if (value.size() > storage::kMaxValueSize)
    return Err{sql::SqlError::storage(storage::StorageError::value_too_large(value.size(), storage::kMaxValueSize))};
  return {};
}

}  // namespace

bool update_is_batchable(catalog::Catalog& catalog, const sql::TableSchema& table, std::string_view folded,
                         std::span<const sql::Assignment> set_list, bool returning) {
  if (returning || !table.foreign_keys.empty()) return false;
  for (const sql::IndexSchema& index : table.indexes)
    if (index.kind.inverted) return false;
  // The batched writer stores the new record under the old key and builds old and new index
  // entries alike from the old key values, so no key column may change. A generated key column is
  // refused even when unassigned, because its value can follow an assigned column.
  for (std::uint16_t p : table.primary_key) {
    const sql::ColumnDef& c = table.columns[p];
    if (c.generated_kind != sql::GeneratedColumnKind::None) return false;
    for (const sql::Assignment& a : set_list)
      if (catalog::names_equal(a.column, c.name)) return false;
  }
  if (!fk_child_tables(catalog, table.name).empty()) return false;
  // The second lookup is needed only when the folded written name differs from the schema's own.
  if (folded != table.name && !fk_child_tables(catalog, folded).empty()) return false;
  return !has_before_after_trigger(catalog, table.name, sql::TriggerEvent::Kind::Update, std::nullopt);
}

Result<std::uint64_t, sql::SqlError> update_rows_batched(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                         const sql::TableSchema& table,
                                                         std::vector<sql::Assignment> set_list,
                                                         std::vector<KeyedRow> rows,
                                                         std::span<const sql::Value> params) {
  MutationSpec spec;
  spec.mode = MutationSpec::Mode::FixedSet;
  spec.set_list = std::move(set_list);
  spec.params = params;
  // The SET list and the rows are moved into the task; from here on the changes are read from
  // task.pending.
  MutationTask task =
      VIDU_TRY(prepare_mutation_task(txn, catalog, table, std::move(spec), false, std::move(rows), true));
  const eval::ColumnScope& scope = *task.scope;
  // The task's copy of the schema: its indexes are those the expressions were compiled for.
  const IndexExpressions* exprs = task.index_exprs.get();
  const std::vector<sql::IndexSchema>& indexes = task.table->indexes;
  const TableIndexColumns& index_columns = *task.index_columns;
  const CancelTokenRef cancel = txn.cancel();

  // Indexed by the index's position in the table. The slots of unique indexes stay empty and are
  // skipped after the loop.
  std::vector<IndexWrites> writes(table.indexes.size());
  GatheredKeys record_keys, records;
  std::vector<sql::Value> key_values(table.primary_key.size());
  std::vector<IndexUpdateDecision> flags;
  std::vector<sql::Value> cells;
  sql::ByteBuffer record, entry_key, entry_value;
  for (const KeyedChange& change : task.pending) {
    if (is_cancelled(cancel)) return Err{sql::SqlError::interrupted()};
    const Row& old_row = change.old_values;
    const Row& new_row = *change.new_values;
    VIDU_TRY(check_constraints(table, scope, new_row, cancel.get()));
    encode_stored_record(table, new_row, cells, record);
    if (record.size() > kMaxUpdatedRecord) return Err{sql::SqlError::row_too_large(record.size(), kMaxUpdatedRecord)};
    // Taken from the old row, yet used for the new entries as well, which holds only because the
    // key columns do not change.
    for (std::size_t p = 0; p < table.primary_key.size(); ++p) key_values[p] = old_row[table.primary_key[p]];
    VIDU_TRY(index_update_decisions(*task.table, index_columns, exprs, old_row, new_row, false, cancel, flags));
    for (std::size_t i = 0; i < table.indexes.size(); ++i) {
      if (!flags[i].remove_old) continue;
      const sql::IndexSchema& index = indexes[i];
      // Order matters here: with v = v + 1 over rows holding 1 and 2, taking the first row first
      // tries to add 2 while the second row's entry 2 is still present; in the opposite order that
      // entry is already gone.
      if (index.unique) {
        VIDU_TRY(delete_index_entries(txn, table, index, exprs, old_row, key_values, cancel));
        continue;
      }
      VIDU_TRY(build_index_entry(index, exprs, old_row, key_values, cancel, entry_key, entry_value));
      writes[i].removed.add(entry_key);
    }
    record_keys.add(change.key);
    records.add(record);
    for (std::size_t i = 0; i < table.indexes.size(); ++i) {
      // This second loop starts once the row's old entries are out of every unique index, so the
      // row does not collide with itself.
      if (!flags[i].insert_new) continue;
      const sql::IndexSchema& index = indexes[i];
      if (index.unique) {
        VIDU_TRY(insert_index_entry(txn, table, index, exprs, new_row, key_values, cancel));
        continue;
      }
      VIDU_TRY(build_index_entry(index, exprs, new_row, key_values, cancel, entry_key, entry_value));
      VIDU_TRY(check_entry_limits(entry_key, entry_value));
      writes[i].added_keys.add(entry_key);
      writes[i].added_values.add(entry_value);
    }
  }

  // The pairs are views into record_keys and records, so neither list may change until
  // replace_batch has returned.
  std::vector<std::pair<ByteView, ByteView>> pairs;
  pairs.reserve(record_keys.size());
  for (std::size_t i = 0; i < record_keys.size(); ++i) pairs.emplace_back(record_keys.at(i), records.at(i));
  sort_pairs_by_key(pairs);
  VIDU_TRY(txn.replace_batch(table.name, pairs));
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].removed.empty() && writes[i].added_keys.empty()) continue;
    const std::string tree = catalog::index_tree_name(table.name, table.indexes[i].name);
    VIDU_TRY(remove_gathered_keys(txn, tree, writes[i].removed));
    VIDU_TRY(insert_gathered_entries(txn, tree, writes[i].added_keys, writes[i].added_values));
  }
  return task.pending.size();
}

}  // namespace viduvurar::exec
