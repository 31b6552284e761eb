// CREATE INDEX CONCURRENTLY and REFRESH MATERIALIZED VIEW CONCURRENTLY
// outside an explicit transaction: the expensive reading runs on a read
// snapshot while other connections keep committing; only the short second
// phase holds the database's writer.
//
// Phase one (snapshot): the catalog is brought up to the snapshot, the
// legacy-recovery gate applies, the statement is checked and its work is read
// (the index entries of every row; the view's new rows and the encodings of
// its record and storage-table definition). Phase two (write transaction):
// the catalog is loaded again and everything phase one depended on is read
// again. The index build collects its entries again when any commit happened
// between the phases; the refresh refuses ("materialized view definition
// changed during concurrent refresh") when the view's record or its table's
// definition changed. A second writer is refused at once, never waited for.
//
// Failures leave the file unchanged: a phase-one failure wrote nothing, a
// phase-two failure abandons its write transaction and puts the connection's
// catalog back.
#pragma once

#include <functional>
#include <span>

#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/error.hpp"
#include "sql/tree/statement.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::connection {

// CREATE INDEX CONCURRENTLY or REFRESH MATERIALIZED VIEW CONCURRENTLY.
bool is_concurrent_ddl(const sql::Statement& s);

Result<ExecutionResult, sql::SqlError> create_index_concurrently(storage::Database& db, Connection& c,
                                                                 const sql::CreateIndexStmt& stmt);
// The view's query runs under `parameters`, the statement's.
Result<ExecutionResult, sql::SqlError> refresh_matview_concurrently(storage::Database& db, Connection& c,
                                                                    const sql::RefreshMatviewStmt& stmt,
                                                                    std::span<const sql::Value> parameters);

// Runs `hook` on this thread between the two phases of every concurrent
// statement (after the snapshot is released, before the writer is taken),
// so that tests can commit or hold the writer from another connection
// exactly there; an empty function removes it.
void set_between_phases_hook(std::function<void()> hook);

}  // namespace viduvurar::connection
