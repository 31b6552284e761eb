/*
 * Collects index entry keys of deleted rows per table and removes them in one later pass. gather
 * encodes the keys while the row values are at hand, and flush hands the lists to the storage
 * layer tree by tree. Within a table, trees, keys and index names are parallel lists sharing the
 * position of the index.
 */
#include "sql/exec/write/index_deletion_queue.hpp"

#include <utility>

#include "sql/catalog/index_tree_name.hpp"
#include "sql/catalog/pending_inverted.hpp"
#include "sql/exec/index/index_entries.hpp"

namespace viduvurar::exec {

namespace {

// Order matters as well as names, since keys are filed by index position.
bool same_indexes(const std::vector<std::string>& names, const sql::TableSchema& table) noexcept {
  if (names.size() != table.indexes.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] != table.indexes[i].name) return false;
  return true;
}

}  // namespace

IndexDeletionQueue::Table* IndexDeletionQueue::find(std::string_view name) noexcept {
  for (Table& t : tables_)
    if (t.name == name) return &t;
  return nullptr;
}

bool IndexDeletionQueue::holds(std::string_view table) const noexcept {
  for (const Table& t : tables_)
    if (t.name == table) return true;
  return false;
}

Result<void, sql::SqlError> IndexDeletionQueue::gather(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                       const IndexExpressions* exprs,
                                                       std::span<const sql::Value> row,
                                                       std::span<const sql::Value> primary_key,
                                                       const CancelTokenRef& cancel) {
  Table* t = find(table.name);
  if (t && !same_indexes(t->indexes, table)) {
    // This flush empties the whole queue, not just this table, so the old pointer is dropped and
    // the table is registered afresh.
    VIDU_TRY(flush(txn));
    t = nullptr;
  }
  if (!t) {
    Table fresh;
    fresh.name = table.name;
    for (const sql::IndexSchema& ix : table.indexes) {
      fresh.trees.push_back(catalog::index_tree_name(table.name, ix.name));
      fresh.indexes.push_back(ix.name);
      fresh.inverted |= ix.kind.inverted;
    }
    fresh.keys.resize(table.indexes.size());
    tables_.push_back(std::move(fresh));
    // Taken after the insertion, which may have moved the vector's elements.
    t = &tables_.back();
  }
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const sql::IndexSchema& index = table.indexes[i];
    // A row outside a partial index has no entry there to remove.
    if (!VIDU_TRY(index_holds_row(index, exprs, row, cancel))) continue;
    VIDU_TRY(append_index_entry_keys(index, exprs, row, primary_key, cancel, t->keys[i]));
  }
  return {};
}

Result<void, sql::SqlError> IndexDeletionQueue::flush(storage::WriteTxn& txn) {
  // Detaching the list first leaves the queue empty even if a removal below fails.
  std::vector<Table> tables = std::exchange(tables_, {});
  bool inverted = false;
  for (const Table& t : tables) inverted |= t.inverted;
  // Runs once before the removals, and only if some gathered table has an inverted index.
  if (inverted) VIDU_TRY(catalog::flush_inverted_entries(txn));
  for (const Table& t : tables)
    for (std::size_t i = 0; i < t.trees.size(); ++i) VIDU_TRY(remove_gathered_keys(txn, t.trees[i], t.keys[i]));
  return {};
}

}  // namespace viduvurar::exec
