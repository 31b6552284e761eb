// DROP TABLE and DROP INDEX inside the open write transaction.
//
// DROP TABLE removes everything a table owns: its row tree, one tree per
// index, its persisted ANN segment, its trigger records, its "_schema"
// record, and its entries in the catalog's table and trigger maps. It is
// refused while another table's foreign key references it (no CASCADE) and
// when the name is a materialized view's (DROP MATERIALIZED VIEW removes
// those, through `drop_table_storage`).
//
// DROP INDEX refuses to drop an index that the primary key's collation, one
// of the table's own foreign keys, or a reference from another table still
// needs. With one name on several tables it drops the index of the first
// table in name order.
//
// Both change the catalog only as their last step; a refusal leaves every
// tree and record in place.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<void, sql::SqlError> execute_drop_table(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                               const sql::DropTableStmt& stmt);
// DROP TABLE without the materialized-view refusal: the materialized-view
// drop removes its storage table with it.
Result<void, sql::SqlError> drop_table_storage(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                               const sql::DropTableStmt& stmt);

Result<void, sql::SqlError> execute_drop_index(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                               const sql::DropIndexStmt& stmt);

// Removes the table's trigger list from the catalog and returns it.
std::vector<catalog::TriggerDefinition> catalog_take_table_triggers(catalog::Catalog& catalog,
                                                                    std::string_view table);

}  // namespace viduvurar::exec
