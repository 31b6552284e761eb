// Explicit transactions, savepoints and the session time zone.
//
// BEGIN opens the write transaction (or a snapshot for BEGIN READ ONLY),
// saves the session zone twice (ROLLBACK brings back the first, COMMIT the
// second, which a plain SET TIME ZONE inside the transaction also changes)
// and fixes the transaction clock. COMMIT and ROLLBACK always leave the
// slot idle, the savepoint stack empty and the clock cleared; after a
// failed COMMIT or any ROLLBACK of a write transaction the catalog is read
// again from the last commit.
//
// Savepoints are lazy: SAVEPOINT records its name and the session zones;
// the write transaction's state, the catalog and the TEMP-name count are
// captured by take_statement_savepoint just before the first change that
// follows, once for every record still without a capture. ROLLBACK TO
// restores a capture (which also makes a transaction poisoned after it
// healthy again) and keeps the record, without capture, so it can be
// rolled back to again. Names are matched byte for byte from the top.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/error.hpp"
#include "sql/tree/statement.hpp"

namespace viduvurar::connection {

Result<ExecutionResult, sql::SqlError> execute_begin(Connection& c, const sql::stmt::Begin& s);
Result<ExecutionResult, sql::SqlError> execute_commit(Connection& c);
Result<ExecutionResult, sql::SqlError> execute_rollback(Connection& c);
Result<ExecutionResult, sql::SqlError> execute_savepoint(Connection& c, const std::string& name);
Result<ExecutionResult, sql::SqlError> execute_release_savepoint(Connection& c, const std::string& name);
Result<ExecutionResult, sql::SqlError> execute_rollback_to(Connection& c, const std::string& name);

// Captures the state for every savepoint without a capture; nothing to do
// outside a read-write transaction or when every record is captured.
Result<void, sql::SqlError> take_statement_savepoint(Connection& c);

// SET [LOCAL] TIME ZONE.
Result<ExecutionResult, sql::SqlError> execute_set_time_zone(Connection& c, const sql::stmt::SetTimezone& s);

// Drops the transaction in the slot and reads the catalog from the last
// commit (an error keeps the current catalog), then ends the transaction's
// session state as a ROLLBACK does.
void abandon_txn_and_reload(Connection& c);

}  // namespace viduvurar::connection
