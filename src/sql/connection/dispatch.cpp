/*
 * Decides whether a parsed statement may run in the state its connection is in, hands it to an
 * executor and settles what a failure does to the transaction. Statements in a write transaction
 * pass the gates for recovery, poison and cancellation and then run under one poisoning rule, with
 * a shorter road for INSERT, UPDATE and DELETE that may decline and leave the work to the full
 * one. Concurrent DDL runs with no transaction open, and a read snapshot accepts only queries and
 * EXPLAIN. The mark left on a poisoned transaction is what makes later statements be refused.
 */
#include "sql/interruptible_sort.hpp"
#include "sql/connection/dispatch.hpp"

#include <optional>
#include <string>
#include <utility>

#include "sql/connection/concurrent_ddl.hpp"
#include "sql/connection/executors.hpp"
#include "sql/connection/statement_class.hpp"
#include "sql/connection/transactions.hpp"

namespace viduvurar::connection {

namespace {

// Marks the transaction failed when an internal failure leaves a mutating
// statement before it completed.
class AbortPoison {
 public:
  // Armed only for mutating statements, so an exception out of a plain read does not mark the
  // transaction.
  AbortPoison(storage::WriteTxn& txn, bool mutating) : txn_(txn), armed_(mutating) {}
  ~AbortPoison() {
    // A mark already set is kept, so an interruption is not overwritten by the general failure.
    if (armed_ && txn_.poison() == storage::kHealthy) txn_.poison_with(storage::StorageError::transaction_failed());
  }
  void disarm() noexcept { armed_ = false; }

 private:
  storage::WriteTxn& txn_;
  bool armed_;
};

// Runs `run` (a statement's work in the write transaction) under the
// poisoning rule: an internal failure that unwinds out of a mutating
// statement marks the transaction failed, and an error returned after the
// change counter moved poisons it (poison_after_failure).
template <class Out, class Run>
Out run_under_poison_rule(storage::WriteTxn& txn, const sql::Statement& s, Run&& run) {
  // Must be read before the run, since the rule compares against it: with 7 before, a mutating
  // statement that fails at 7 leaves the transaction healthy, one that fails at 9 poisons it.
  const std::uint64_t changes_before = txn.mutations();
  AbortPoison abort_poison(txn, statement_is_mutating(s));
  Out out = run();
  // Reached only when the work returned; from here an error is judged by the change counter
  // instead of poisoning outright.
  abort_poison.disarm();
  if (!out.ok()) poison_after_failure(txn, s, changes_before, out.error());
  return out;
}

}  // namespace

bool is_tripped(const CancelTokenRef& token) { return sql::token_tripped(token.get()); }

void poison_after_failure(storage::WriteTxn& txn, const sql::Statement& s, std::uint64_t changes_before,
                          const sql::SqlError& error) {
  if (!statement_is_mutating(s) || txn.mutations() == changes_before || txn.poison() != storage::kHealthy) return;
  // The mark decides what later statements are told: poison_refusal answers the first with an
  // interruption and the second with a failed transaction.
  txn.poison_with(error.is_interrupted() ? storage::StorageError::interrupted()
                                         : storage::StorageError::transaction_failed());
}

sql::SqlError recovery_refusal(const catalog::Catalog& catalog) {
  return sql::SqlError::unsupported("legacy catalog recovery required: " + catalog.volatile_expression_note.value_or("") +
                                    "; only DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed until every "
                                    "volatile persisted expression is removed");
}

std::optional<sql::SqlError> poison_refusal(const storage::WriteTxn& txn) {
  switch (txn.poison()) {
    case storage::kPoisonInterrupted: return sql::SqlError::interrupted();
    case storage::kPoisonTxnIdExhausted: return sql::SqlError(storage::StorageError::txn_id_exhausted());
    case storage::kPoisonFailed: return sql::SqlError(storage::StorageError::transaction_failed());
    default: return std::nullopt;
  }
}

std::optional<sql::SqlError> recovery_gate(const catalog::Catalog& catalog, const sql::Statement& s) {
  // The note is tested first, so with no recovery pending the statement is not classified at all.
  if (!catalog.volatile_expression_note || passes_recovery_gate(s)) return std::nullopt;
  return recovery_refusal(catalog);
}

Result<ExecutionResult, sql::SqlError> dispatch_statement(storage::WriteTxn& txn, Connection& c,
                                                          const sql::Statement& s, StatementExecution& x) {
  // The gates stand outside the poisoning rule, so a refused statement leaves the transaction's
  // state as it was. Their order picks the error: a poisoned transaction with a tripped token
  // reports the poison.
  if (auto refused = recovery_gate(c.catalog, s)) return Err{std::move(*refused)};
  if (auto refused = poison_refusal(txn)) return Err{std::move(*refused)};
  if (is_tripped(txn.cancel())) return Err{sql::SqlError::interrupted()};
  if (is_session_statement(s)) return Err{sql::SqlError::unsupported("nested transaction control")};
  using Out = Result<ExecutionResult, sql::SqlError>;
  return run_under_poison_rule<Out>(txn, s, [&]() -> Out {
    Out out = run_write_executor(txn, c, s, x);
    if (out.ok() && is_catalog_kind(effective_statement(s))) {
      // The catalog now describes the transaction's own catalog trees: record
      // them so the next load in this transaction finds it current.
      auto trees = catalog::open_catalog_trees(txn);
      if (!trees.ok()) {
        // Returned from inside the rule, so a mutating statement that already changed something
        // poisons the transaction.
        out = Err{sql::SqlError(std::move(trees).error())};
      } else {
        c.catalog.tree_fingerprints = *trees;
        c.catalog.loaded_generation = c.catalog.generation;
      }
    }
    // A token tripped during the run discards a finished result. If a mutating statement had
    // changed something, the rule then marks the transaction interrupted; a query only loses its
    // result.
    if (out.ok() && is_tripped(txn.cancel())) out = Err{sql::SqlError::interrupted()};
    return out;
  });
}

Result<std::optional<ExecutionResult>, sql::SqlError> dispatch_without_context(Connection& c,
                                                                               const sql::Statement& s,
                                                                               StatementExecution& x) {
  storage::WriteTxn* txn = c.txn_slot.write();
  if (txn == nullptr || !(s.is<sql::InsertStmt>() || s.is<sql::UpdateStmt>() || s.is<sql::DeleteStmt>()))
    return std::optional<ExecutionResult>();
  // Refusals are left to the ordinary road, which reports them.
  if (recovery_gate(c.catalog, s) || poison_refusal(*txn) || is_tripped(txn->cancel()))
    return std::optional<ExecutionResult>();
  // Idempotent: the ordinary road taken after a decline finds it done.
  VIDU_TRY(take_statement_savepoint(c));
  using Out = Result<std::optional<ExecutionResult>, sql::SqlError>;
  // A decline is a successful result holding nothing, so the rule does not poison the transaction
  // for it.
  return run_under_poison_rule<Out>(*txn, s, [&]() -> Out { return run_without_statement_context(c, s, x); });
}

Result<ExecutionResult, sql::SqlError> execute_outside_transaction(storage::Database& db, Connection& c,
                                                                   const sql::Statement& s,
                                                                   std::span<const sql::Value> parameters) {
  // With no transaction in the slot, the token is taken from the database.
  if (is_tripped(db.current_cancel_token())) return Err{sql::SqlError::interrupted()};
  if (const auto* ci = s.as<sql::CreateIndexStmt>(); ci != nullptr && ci->concurrently)
    return create_index_concurrently(db, c, *ci);
  if (const auto* r = s.as<sql::RefreshMatviewStmt>(); r != nullptr && r->concurrently)
    return refresh_matview_concurrently(db, c, *r, parameters);
  // Every other statement runs in the transaction the implicit road of
  // statement_guard.cpp begins for it.
  throw ConnectionMisuse("a statement other than concurrent DDL reached the executor without a transaction");
}

Result<ExecutionResult, sql::SqlError> execute_read_only_statement(storage::ReadTxn& snapshot, Connection& c,
                                                                   const sql::Statement& s, StatementExecution& x) {
  if (const auto* e = s.as<sql::stmt::Explain>()) {
    // Plain EXPLAIN of a mutating statement is let through; only ANALYZE with one is refused.
    if (e->analyze && statement_is_mutating(*e->inner))
      return Err{sql::SqlError::unsupported("EXPLAIN ANALYZE of a mutating statement inside a read-only transaction")};
    return run_read_executor(snapshot, c, s, x);
  }
  if (const auto* q = s.as<sql::SelectQuery>()) {
    // A SELECT can still write through its WITH clause, so the bodies are checked before the
    // executor sees the query.
    for (const auto& cte : q->ctes)
      if (cte.body.as<sql::InsertStmt>() || cte.body.as<sql::UpdateStmt>() || cte.body.as<sql::DeleteStmt>())
        return Err{sql::SqlError::unsupported("DML CTE bodies require an active write transaction")};
    return run_read_executor(snapshot, c, s, x);
  }
  if (is_session_statement(s) || s.is<sql::stmt::Begin>())
    return Err{sql::SqlError::unsupported("transaction / session control handled by Connection")};
  return Err{sql::SqlError::unsupported("cannot execute mutating statement inside a read-only transaction")};
}

}  // namespace viduvurar::connection
