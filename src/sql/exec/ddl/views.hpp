// CREATE [OR REPLACE] VIEW and DROP VIEW inside the open write transaction.
//
// A view is one record in "_views" (lower-cased name, the body's SQL text as
// written, the column aliases) and the same definition in the catalog's view
// map; it has no rows of its own and its body is parsed again where it is
// read. CREATE VIEW checks that the body is a SELECT and keeps nothing of
// the parse.
//
// DROP VIEW also removes the view's INSTEAD OF triggers (records and catalog
// entries), so that a later view of the same name starts without them.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

Result<void, sql::SqlError> execute_create_view(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                const sql::CreateViewStmt& stmt);
Result<void, sql::SqlError> execute_drop_view(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                              const sql::DropViewStmt& stmt);

// Stores the definition under its folded name, replacing one, and raises the
// catalog generation.
void catalog_put_view(catalog::Catalog& catalog, catalog::ViewDefinition view);

// Deletes a view's record and its triggers' records from the write
// transaction and removes the view and its triggers from the catalog.
Result<void, sql::SqlError> drop_view_entries(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                              std::string_view folded, std::string_view written);

}  // namespace viduvurar::exec
