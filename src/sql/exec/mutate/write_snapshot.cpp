/*
 * Gathers the writer's current tree states into an overlay and lays it, with the writer's pages,
 * over a newly begun read transaction.
 */
#include "sql/exec/mutate/write_snapshot.hpp"

#include <memory>
#include <string>

#include "sql/catalog/constraint_indexes.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::exec {

Result<storage::ReadTxn, sql::SqlError> take_write_snapshot(storage::WriteTxn& txn, const catalog::Catalog& catalog) {
  VIDU_TRY(txn.entry_check());
  auto overlay = std::make_unique<storage::TableOverlay>();
  auto add = [&](std::string_view name) {
    // A tree the transaction has no state for gets no overlay entry.
    if (const storage::TreeState* s = txn.find_table_state(name))
      overlay->tables.insert_or_assign(std::string(name), storage::TableEntry{s->entry_count, s->root, s->depth, 0});
  };
  for (std::string_view tree : catalog::kCatalogTrees) add(tree);
  for (const auto& [name, table] : catalog.tables) {
    add(name);
    for (const sql::IndexSchema& ix : table.indexes) add(catalog::index_tree_name(name, ix.name));
  }
  if (txn.directory()) overlay->directory_root = txn.directory()->root;
  storage::ReadTxn view = txn.manager().begin_read();
  // Overlay and pages go together: the roots may name pages only the open transaction has written,
  // which the registered snapshot alone lacks.
  view.set_overlay(std::move(overlay), txn.pages());
  view.set_cancel(txn.cancel());
  return view;
}

}  // namespace viduvurar::exec
