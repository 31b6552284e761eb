// Materialized views: CREATE, REFRESH (plain or by difference) and DROP.
//
// Storage: every materialized view owns an ordinary table named by its
// lower-cased name, keyed by its first output column (NOT NULL; a row's key
// is the order-preserving encoding of that value, its record the row record
// of the other columns), plus one record in "_matviews" (catalog_records.hpp)
// and the same definition in the catalog's matview map. A TEXT key with
// NOCASE or RTRIM, or an INTERVAL key, gets a unique "__pk_{name}" index.
// INSERT, UPDATE, DELETE, DROP TABLE, TRUNCATE and ALTER TABLE refuse the
// name; reading it reads the storage table.
// REFRESH ... WITH NO DATA empties the view and marks it unpopulated (it then
// reads as empty); a later plain REFRESH fills it and marks it populated.
//
// All or nothing: CREATE and REFRESH run under a savepoint and a catalog
// copy, and any failure (a NULL or repeated key, a width change, a unique
// violation, a cancellation) restores both, so a view keeps its previous rows.
// DROP takes no savepoint of its own: the connection undoes a failed
// statement.
//
// Dependencies are found by a textual scan of the stored definitions
// (`definition_references_name`); DROP ... CASCADE removes dependent views
// and materialized views first and drops each view at most once per
// statement, so mutually referencing definitions cannot recurse without end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/exec/ddl/matview_rows.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/statement.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

using MatviewValueRows = std::vector<std::vector<sql::Value>>;

Result<void, sql::SqlError> execute_create_matview(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                   const sql::CreateMatviewStmt& stmt,
                                                   std::span<const sql::Value> params);
Result<void, sql::SqlError> execute_refresh_matview(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                    const sql::RefreshMatviewStmt& stmt,
                                                    std::span<const sql::Value> params);
Result<void, sql::SqlError> execute_drop_matview(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::DropMatviewStmt& stmt);

// The definition check: INSERT/UPDATE/DELETE bodies and volatile calls in the
// examined expressions of every SELECT block are refused.
Result<void, sql::SqlError> validate_matview_query(const sql::SelectBody& body);
// The first volatile call in the walked kinds of expression, as a refusal.
Result<void, sql::SqlError> find_nondeterministic_call(const sql::Expr& e);

// The columns of a new view from the query's result.
Result<std::vector<sql::ColumnDef>, sql::SqlError> derive_matview_columns(const std::vector<std::string>& names,
                                                                          const MatviewValueRows& rows,
                                                                          const std::vector<std::uint8_t>& collations);
// The unique primary-key index a collated key column needs, or none.
std::optional<sql::IndexSchema> matview_pk_index(const sql::TableSchema& table, const catalog::Catalog& catalog);

// The row's key value after the per-row checks (width, no columns, NULL key).
Result<const sql::Value*, sql::SqlError> check_matview_row(std::size_t column_count, std::span<const sql::Value> row);
// Writes the rows with their index entries into the storage table.
Result<void, sql::SqlError> insert_matview_rows(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                const MatviewRows& rows);

// Puts the record into the matview map and raises the generation.
void catalog_put_matview(catalog::Catalog& catalog, catalog::MatviewDefinition record);

// Whether a stored definition names the relation (the keyword scan).
bool definition_references_name(std::string_view definition, std::string_view name);

// The refresh by difference under a savepoint and a catalog copy.
Result<void, sql::SqlError> repopulate_matview(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                               const sql::TableSchema& table, const MatviewRows& rows);

// Phase two of the connection's concurrent refresh: in a fresh write
// transaction whose catalog was loaded in it, refuses when the view's record
// or its storage table's definition no longer encodes to the bytes of phase
// one, applies the rows by difference and commits. `committed` tells the
// caller whether the commit happened (the transaction is consumed then).
Result<void, sql::SqlError> refresh_matview_in_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                   std::string_view written_name, std::string_view record_bytes,
                                                   std::string_view table_bytes, const MatviewRows& rows,
                                                   bool& committed);

// Whether some index of the table is unique.
bool has_unique_index(const sql::TableSchema& table);

// Parses a stored definition and checks it: the SELECT it holds.
Result<sql::SelectQuery, sql::SqlError> parse_matview_definition(std::string_view definition);

// The column limits of a result width.
Result<void, sql::SqlError> check_matview_width(std::size_t columns);

}  // namespace viduvurar::exec
