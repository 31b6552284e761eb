// The executors of statement kinds, reached from dispatch. This is the one
// place that maps a kind to the code that carries it out: CREATE TABLE runs
// the catalog's execution; a SELECT query runs through sql/exec/select
// (execute_with on a read snapshot, run_with_ctes_fresh inside the write
// transaction); EXPLAIN builds its plan text from the catalog and the
// transaction's recorded row counts and, with ANALYZE, runs the statement
// through this same dispatch and annotates the first line; a kind whose executor the engine does not have
// yet is refused with Unsupported naming the kind ("SELECT execution"), so
// no statement ever reports a result it did not compute. Transaction
// control and SET TIME ZONE never arrive here (the connection handles them).
#pragma once

#include <optional>
#include <span>

#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/connection/statement_execution.hpp"
#include "sql/error.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::connection {

// Runs one statement of any kind but the session statements inside the
// open write transaction. Trigger bodies it fires run through it again,
// each with a nested context of its own (nested_execution).
Result<ExecutionResult, sql::SqlError> run_write_executor(storage::WriteTxn& txn, Connection& c,
                                                          const sql::Statement& s, StatementExecution& x);

// A statement whose compiled plan reads nothing of the statement context,
// run in the open write transaction before any context is installed (the
// caller, dispatch_without_context, applies the gates and the savepoint):
// its result, or nothing when the statement must run the ordinary way (no
// plan, the plan reads the context, or its fast program declined before
// writing).
Result<std::optional<ExecutionResult>, sql::SqlError> run_without_statement_context(Connection& c,
                                                                                    const sql::Statement& s,
                                                                                    StatementExecution& x);

// Runs a SELECT or EXPLAIN on a read snapshot.
Result<ExecutionResult, sql::SqlError> run_read_executor(storage::ReadTxn& snapshot, Connection& c,
                                                         const sql::Statement& s, StatementExecution& x);

}  // namespace viduvurar::connection
