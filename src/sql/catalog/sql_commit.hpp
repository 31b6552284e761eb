// Written-table tracking and the commit of SQL write transactions.
//
// While a write transaction is open the catalog records which tables it
// changed (`written_tables`) and which it only appended to, with the smallest
// INTEGER key appended (`appended_tables`). A name is never in both: a write
// removes the name from the appended map, and an append to a written table
// is ignored. `commit_sql_txn` turns the record into ANN bookkeeping in the
// StateRegistry around the storage commit: pending marks before it (under the
// registry lock, released before the commit runs), then either failed-commit
// marks or the DML generation / append history after it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

struct WrittenTablesSnapshot {
  NameSet written;
  NameMap<std::int64_t> appended;
};

// A write other than a pure append (UPDATE, DELETE, TRUNCATE, constraint
// actions, triggers, DDL).
void note_table_written(Catalog& catalog, std::string_view table);
// INSERT's report: `full_write` counts as a write; with a single INTEGER
// primary key (`integer_key`) the smallest appended key is kept when one was
// seen; otherwise `plain_write` decides whether a write is recorded.
void note_table_appended(Catalog& catalog, std::string_view table, bool full_write, bool integer_key,
                         bool has_min_key, std::int64_t min_key, bool plain_write);

// Forgets both sets (ROLLBACK of the write transaction).
void clear_written_tables(Catalog& catalog);

WrittenTablesSnapshot snapshot_written_tables(const Catalog& catalog);
void restore_written_tables(Catalog& catalog, WrittenTablesSnapshot snapshot);

// Commits the write transaction (consumed in every outcome) with the ANN
// bookkeeping; returns the commit counter WriteTxn::commit returned, or its
// error after marking every recorded table as failed.
Result<std::uint64_t, sql::SqlError> commit_sql_txn(storage::WriteTxn&& txn, Catalog& catalog);

}  // namespace viduvurar::catalog
