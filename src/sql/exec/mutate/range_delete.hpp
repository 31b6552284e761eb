// DELETE of an exact primary-key range, removed leaf by leaf
// (WriteTxn::delete_range) instead of row by row.
//
// It applies only where no row needs work of its own beyond its index
// entries: a table whose secondary indexes are all B-tree indexes, that no
// table references (no foreign-key action or check) and without an enabled
// BEFORE or AFTER DELETE trigger, and a statement without RETURNING whose
// WHERE the key range states exactly (every row inside the bounds is
// deleted, no other condition is evaluated). Then deleting a row is
// removing its entry and its index entries. With indexes, the rows of the
// range are read first and each index's entries gathered (a partial index
// only for the rows its predicate holds for), sorted, and removed per index
// in one walk over its leaves (or key by key when they are few) after the
// range itself: the same rows,
// count and stored contents as removing them one by one. Errors come from
// the bounds and from building the index entries (both before anything is
// written, in key order as the row-by-row path meets them) and from the
// storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// Only B-tree secondary indexes, no referencing table (by its name or
// `folded`), no enabled BEFORE or AFTER DELETE trigger.
bool delete_is_unobserved(catalog::Catalog& catalog, const sql::TableSchema& table, std::string_view folded);

// Removes every row whose key lies inside the exact range, with its index
// entries; returns the count.
Result<std::uint64_t, sql::SqlError> delete_key_range(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                      const plan::PrimaryKeyRange& range);

// The general DELETE's range form: the row count when it applies, nothing
// (before anything is read or written) when it does not.
Result<std::optional<std::uint64_t>, sql::SqlError> try_delete_key_range(
    storage::WriteTxn& txn, catalog::Catalog& catalog, const sql::TableSchema& table, std::string_view folded,
    const sql::Expr* where, std::span<const sql::Value> params, bool returning);

}  // namespace viduvurar::exec
