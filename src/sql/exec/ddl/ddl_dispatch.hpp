// The DDL statement kinds of this folder behind one entry, for the
// connection's executor dispatch: each returns nothing on success.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/ddl/truncate.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// Runs CREATE INDEX, REINDEX, DROP TABLE / INDEX / VIEW / MATERIALIZED VIEW,
// CREATE VIEW / MATERIALIZED VIEW / TRIGGER, DROP TRIGGER, REFRESH
// MATERIALIZED VIEW and ALTER TABLE; nothing for any other kind. The
// queries of CREATE and REFRESH MATERIALIZED VIEW run under `params`, the
// statement's parameters.
std::optional<Result<void, sql::SqlError>> run_ddl_statement(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                             const sql::Statement& s,
                                                             std::span<const sql::Value> params);

}  // namespace viduvurar::exec
