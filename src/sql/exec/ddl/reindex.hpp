// REINDEX: rebuilds every index of the database (DATABASE), of one table
// (TABLE name, or a bare name that is a table or an index), or one index
// (INDEX name), each by emptying its tree wholesale and writing it again from
// the rows.
//
// A table rebuild also brings the definition up to date: INTERVAL columns and
// the plain key parts over them take the IntervalLength collation, so that
// intervals of equal total length are equal keys; the rewritten definition is
// stored. A single-index rebuild leaves the definition as it is.
//
// All or nothing: the whole statement runs under one savepoint and one
// catalog copy; any failure (a unique violation the new collation reveals, a
// cancellation) restores both before the error is returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<void, sql::SqlError> execute_reindex(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                            const sql::ReindexTarget& target);

// The table of that name, else the owner of an index of that name.
std::optional<std::vector<std::string>> resolve_reindex_table(const catalog::Catalog& catalog, std::string_view name);
// (table key, index name) of the first index of that name.
std::optional<std::pair<std::string, std::string>> resolve_reindex_index(const catalog::Catalog& catalog,
                                                                         std::string_view name);

// Empties the index tree and fills it from the table's rows.
Result<void, sql::SqlError> rebuild_index(storage::WriteTxn& txn, const sql::TableSchema& table,
                                          const sql::IndexSchema& index);

}  // namespace viduvurar::exec
