// The batched form of UPDATE for a table whose changed rows nothing watches
// row by row: no enabled BEFORE or AFTER UPDATE trigger, no foreign key of
// its own or referencing it, only B-tree secondary indexes, no RETURNING,
// a SET list without row-reading subqueries, and no primary-key column
// assigned or generated (every row keeps its key).
//
// The rows go through the same steps as the row-mutation engine's, in the
// same order (every new row computed first by prepare_mutation_task; then
// per row NOT NULL and CHECK, the record size, the index decisions, the old
// entries removed and the new ones written in index order), so a statement
// fails with the same error at the same row. What differs is when the
// trees are written: a UNIQUE index's entries are removed and written at
// once, row by row, because whether a new entry collides depends on the
// rows changed before it; every other index's removed and added entries,
// and the new records, are gathered and written after the last row, each
// tree's keys in key order (gathered_entries.hpp). The entry-key size limit
// those writes would enforce is checked when the entry is gathered. The
// trees end up holding what the row-by-row writes leave: an entry removed
// and re-added with the same key (a key expression whose value did not
// change) is removed before the additions are written.
//
// Errors leave partial writes in the transaction, which the caller discards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// Whether the UPDATE may take the batched form (`folded`: the name the
// statement wrote, folded).
bool update_is_batchable(catalog::Catalog& catalog, const sql::TableSchema& table, std::string_view folded,
                         std::span<const sql::Assignment> set_list, bool returning);

// Applies the UPDATE to `rows` (consumed), its SET values under `params`; the row count.
Result<std::uint64_t, sql::SqlError> update_rows_batched(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                         const sql::TableSchema& table,
                                                         std::vector<sql::Assignment> set_list,
                                                         std::vector<KeyedRow> rows,
                                                         std::span<const sql::Value> params);

}  // namespace viduvurar::exec
