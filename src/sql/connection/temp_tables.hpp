// TEMP tables: ordinary tables of the file under the internal name
// "__temp_{connection id}_{lower-cased name}", reached by the creating
// connection through the catalog's TEMP alias map, and dropped after that
// connection ends.
//
// The deferred-drop queue: one per Database, kept in its state registry
// under "reduvez-sql:internal:deferred-temp-drops:v1". A connection that
// ends appends its TEMP names and drains; a drain drops every queued table
// in one write transaction of its own (definition record, triggers, index
// trees, row tree; pieces already gone are skipped) and empties the queue
// only when that commits. A busy writer or any failure leaves the names
// queued for the next drain (at every open, before and after every
// statement). A process-wide count of non-empty queues makes the idle drain
// one atomic load. The queue mutex is taken before the registry mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/connection/statement_execution.hpp"
#include "sql/error.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::connection {

inline constexpr std::string_view kTempDropQueueKey = "reduvez-sql:internal:deferred-temp-drops:v1";

std::string temp_internal_name(std::uint64_t connection_id, std::string_view name);

// The TEMP alias map; each change raises the schema generation.
void register_temp_alias(catalog::Catalog& catalog, std::string_view user_name, std::string internal_name);
std::optional<std::string> remove_temp_alias(catalog::Catalog& catalog, std::string_view user_name);

// CREATE TEMP TABLE in the write transaction the statement runs in.
Result<ExecutionResult, sql::SqlError> execute_create_temp_table(Connection& c, const sql::CreateTableStmt& s,
                                                                 StatementExecution& x);

// ALTER TABLE ... RENAME TO of a TEMP table (the statement names it by its
// user name): the table takes the internal name of the new user name, and
// the alias moves with it.
Result<ExecutionResult, sql::SqlError> execute_rename_temp_table(Connection& c, const sql::AlterTableStmt& s,
                                                                 StatementExecution& x);

void queue_temp_drops(storage::Database& db, std::vector<std::string> names);
void drain_temp_drops(storage::Database& db);
// At the first connection of a Database: TEMP tables a process left in the
// file when it ended without draining (a crash, a kill) are queued. The data
// file's exclusive lock guarantees no live connection owns them.
inline constexpr std::string_view kTempSweepKey = "reduvez-sql:internal:leftover-temp-sweep:v1";
void queue_leftover_temp_tables(storage::Database& db, const catalog::Catalog& catalog);

// The names waiting in the database's queue (for tests and diagnostics).
std::vector<std::string> queued_temp_drops(storage::Database& db);

}  // namespace viduvurar::connection
