// The statement-owned transaction, the statement guard, the statement
// clock and the statement executor of a connection.
//
// Every function here takes the run's StatementExecution
// (statement_execution.hpp) and reads the parameters, the plan and the
// budget from it.
//
// execute_in_implicit_txn: the one road of a statement run outside an
// explicit transaction: it gets a transaction of its own (the write
// transaction when it may change something, a read snapshot otherwise, with
// the run's read budget when one is given) which is committed when the
// statement succeeds and dropped when it fails; on failure the catalog, the
// written-table sets and the TEMP-name list are put back as they were.
// Inside an explicit transaction, and for transaction control and the
// concurrent DDL (which take their transactions themselves), it only guards.
//
// run_statement_guarded: the legacy-recovery gate, the cancellation token
// (recorded in the run's context),
// refusal on a poisoned explicit write transaction. Transaction control is
// never refused by poison or token. (A mutating statement that fails after
// changing something poisons the transaction in dispatch_statement.)
//
// execute_statement_in_context: checks the statement's names
// (check_names_once), then installs the statement clock (BEGIN's
// instant inside an explicit transaction, else the statement's start), the
// statement start, the session zone with its pinned date and the
// parameters in the thread's StatementContext for exactly the length of
// the statement.
// A statement in an open write transaction whose compiled plan reads none
// of these (a compiled INSERT's fast program) is first offered to the
// plan with nothing installed; when the plan declines, everything is
// installed as usual before the general executor runs.
#pragma once

#include <span>

#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/connection/statement_execution.hpp"
#include "sql/error.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/read_budget.hpp"

namespace viduvurar::connection {

Result<ExecutionResult, sql::SqlError> execute_in_implicit_txn(Connection& c, const sql::Statement& s,
                                                               StatementExecution& x);

Result<ExecutionResult, sql::SqlError> run_statement_guarded(Connection& c, const sql::Statement& s,
                                                             StatementExecution& x, bool transaction_control);

// The check that every column and function the statement names exists
// (bind/name_check.hpp), against the catalog it runs under; skipped
// for the cached statement being run (`Connection::names_check`) when it
// passed under the catalog's current generation.
Result<void, sql::SqlError> check_names_once(Connection& c, const sql::Statement& s);

// What a statement starting now runs under: the session zone, the statement
// start, the statement clock and its date in the zone (pinned).
eval::StatementInputs statement_inputs_of(Connection& c);

Result<ExecutionResult, sql::SqlError> execute_statement_in_context(Connection& c, const sql::Statement& s,
                                                                    StatementExecution& x);

Result<ExecutionResult, sql::SqlError> execute_statement(Connection& c, const sql::Statement& s,
                                                         StatementExecution& x);

}  // namespace viduvurar::connection
