// stored_row_count: how many rows a store table holds, told from the
// database's table directory alone, without a statement (no parse, plan or
// execution) and without reading a page of the table. The open's steps use
// it to see that they have nothing to do.
//
// The name is resolved in the connection's catalog, brought up to the last
// commit first, and the count read under the table's own tree name, as the
// statements read it; the count is the one the directory keeps for every
// tree, the one COUNT(*) answers. Anything it cannot tell (a connection in a
// transaction, a name that is no table or is also a view, a tree that does
// not resolve, a read that fails) answers none: the caller then runs its
// statements, which report what is wrong exactly as they always have.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "memory/frame.hpp"
#include "sql/catalog/lookup.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::memory {

inline std::optional<std::uint64_t> stored_row_count(Connection& c, std::string_view table) {
  if (c.in_transaction() || !c.refresh_catalog_if_idle().ok()) return std::nullopt;
  if (catalog::find_view(c.catalog, table) != nullptr) return std::nullopt;
  const sql::TableSchema* t = catalog::find_table(c.catalog, table);
  if (t == nullptr) return std::nullopt;
  storage::ReadTxn snapshot = c.database->begin_read();
  auto entry = snapshot.open_table(t->name);
  if (!entry.ok()) return std::nullopt;
  return entry->entry_count;
}

// Whether the table is known to hold no row (false when it holds some, or
// when stored_row_count cannot tell).
inline bool known_empty(Connection& c, std::string_view table) { return stored_row_count(c, table) == 0u; }

}  // namespace viduvurar::memory
