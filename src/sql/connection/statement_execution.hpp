// StatementExecution: the execution context of one statement run on a
// connection. The entry that starts the run (an execution by text, a
// prepared statement, a bounded query, a batch, a trigger body) owns it and
// hands it by reference down the connection's road: the implicit
// transaction, the guard, the context installation, dispatch and the
// executors. What the run is given and what it decides on the way are read
// from it, never from the connection or from per-thread state:
//
//   field        set by                      read by
//   parameters   the entry                   the context installation, the compiled plans,
//                                            the UPDATE, DELETE, INSERT and WITH executors,
//                                            the SELECT executors and EXPLAIN
//   plan         the entry (cached texts)    the executors (compiled plans), the entry afterwards
//   budget       the entry (bounded reads)   the implicit road, on the snapshot it begins
//   plan_options the entry (internal callers) the SELECT executors and EXPLAIN, planning the run
//   token        the guard                   the guard's checks before and after the run
//
// Invariants: the parameters are borrowed and outlive the run. `plan`
// belongs to the statement `plan.statement`: an executor runs it only for
// that statement (never for an EXPLAIN's inner statement, a rewritten copy
// or a trigger body), and when it compiles one (`plan.compiled_now`) the
// entry attaches it to the cache entry afterwards. A nested statement gets
// a context of its own (`nested_execution`): no parameters, no plan, the
// default plan options, and
// the token and budget of the write transaction it runs in, which are the
// outer run's (the guard sets the transaction's token to the run's).
#pragma once

#include <span>
#include <utility>

#include "common/cancel_token.hpp"
#include "sql/connection/statement_cache.hpp"
#include "sql/exec/plan_options.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/read_budget.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::connection {

struct StatementExecution {
  std::span<const sql::Value> parameters;
  ActivePlan plan;
  storage::ReadBudgetRef budget;
  CancelTokenRef token;
  exec::PlanOptions plan_options;
};

// The context of a run with `parameters` (and the caller's plan options)
// and nothing else decided yet.
inline StatementExecution statement_execution(std::span<const sql::Value> parameters,
                                              storage::ReadBudgetRef budget = nullptr,
                                              exec::PlanOptions options = {}) {
  StatementExecution x;
  x.parameters = parameters;
  x.budget = std::move(budget);
  x.plan_options = options;
  return x;
}

// The context of a statement the run of `txn` runs inside it (a trigger body).
inline StatementExecution nested_execution(const storage::WriteTxn& txn) {
  StatementExecution x;
  x.budget = txn.budget();
  x.token = txn.cancel();
  return x;
}

}  // namespace viduvurar::connection
