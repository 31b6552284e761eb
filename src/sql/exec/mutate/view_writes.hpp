// UPDATE and DELETE of a view, served by its INSTEAD OF triggers: the view's
// rows that the statement's WHERE selects are read inside the write
// transaction, and the view's FOR EACH ROW INSTEAD OF triggers fire once per
// row (DELETE with OLD; UPDATE with OLD and the NEW row the SET list gives,
// every SET value computed from the OLD row, without type conversion, its
// subqueries run in the transaction with the OLD row bound in). The
// result is the number of view rows processed; RETURNING is not evaluated.
//
// Column names of a view row: the view's declared aliases when it has any,
// else the names of the query's result; a row of another width than the
// names fails with "view source row width does not match column aliases".
#pragma once

#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/tree/query.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// Whether the view has the INSTEAD OF trigger its path needs: one listening
// to DELETE, or to UPDATE without a column list.
bool view_has_instead_of(const catalog::Catalog& catalog, std::string_view view, sql::TriggerEvent::Kind event);

Result<std::uint64_t, sql::SqlError> delete_through_view(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                         const catalog::ViewDefinition& view,
                                                         const sql::DeleteStmt& stmt,
                                                         std::span<const sql::Value> params);
Result<std::uint64_t, sql::SqlError> update_through_view(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                         const catalog::ViewDefinition& view,
                                                         const sql::UpdateStmt& stmt,
                                                         std::span<const sql::Value> params);

}  // namespace viduvurar::exec
