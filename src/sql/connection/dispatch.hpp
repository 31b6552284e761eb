// Statement dispatch: the road of one parsed statement to its executor.
//
// - dispatch_statement: inside an open write transaction. Refuses under a
//   pending legacy recovery, on a poisoned transaction, on a tripped token;
//   a mutating statement that fails after the change counter moved poisons
//   a healthy transaction (poison_after_failure: interrupted for a
//   cancellation, failed for any other error), so that only a rollback ends
//   it. This is the one place the rule is applied.
// - execute_outside_transaction: the statements that run with no transaction
//   in the slot and take their snapshot and write transactions themselves
//   (CREATE INDEX CONCURRENTLY, REFRESH MATERIALIZED VIEW CONCURRENTLY);
//   every other statement gets its transaction from the one implicit road
//   (execute_in_implicit_txn, statement_guard.hpp).
// - execute_read_only_statement: on a read snapshot; SELECT and EXPLAIN
//   only. It never ends the snapshot. The statement guard has refused a
//   pending recovery and a tripped token before.
#pragma once

#include <optional>
#include <span>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/connection/statement_execution.hpp"
#include "sql/error.hpp"
#include "sql/tree/statement.hpp"

namespace viduvurar::connection {

// "legacy catalog recovery required: {}; ..." for the catalog's reason.
sql::SqlError recovery_refusal(const catalog::Catalog& catalog);
// The refusal of a pending recovery for a statement the gate stops, else nothing.
std::optional<sql::SqlError> recovery_gate(const catalog::Catalog& catalog, const sql::Statement& s);

// Whether the statement's cancellation token has been tripped.
bool is_tripped(const CancelTokenRef& token);

// The error that refuses statements in a poisoned write transaction, else nothing.
std::optional<sql::SqlError> poison_refusal(const storage::WriteTxn& txn);

// The poisoning rule after a failed statement: a mutating statement that
// changed something marks a healthy transaction.
void poison_after_failure(storage::WriteTxn& txn, const sql::Statement& s, std::uint64_t changes_before,
                          const sql::SqlError& error);

Result<ExecutionResult, sql::SqlError> dispatch_statement(storage::WriteTxn& txn, Connection& c,
                                                          const sql::Statement& s, StatementExecution& x);

// A statement in the open write transaction whose compiled plan reads no
// statement context, run before any context is installed, under the same
// gates, statement savepoint and poisoning rule as dispatch_statement: its
// result, or nothing when it must run the ordinary way (nothing was done).
Result<std::optional<ExecutionResult>, sql::SqlError> dispatch_without_context(Connection& c,
                                                                               const sql::Statement& s,
                                                                               StatementExecution& x);

Result<ExecutionResult, sql::SqlError> execute_outside_transaction(storage::Database& db, Connection& c,
                                                                   const sql::Statement& s,
                                                                   std::span<const sql::Value> parameters);

Result<ExecutionResult, sql::SqlError> execute_read_only_statement(storage::ReadTxn& snapshot, Connection& c,
                                                                   const sql::Statement& s, StatementExecution& x);

}  // namespace viduvurar::connection
