// Bounded queries: the query entry that always answers rows. Outside a
// read-budget scope any statement runs and its outcome becomes rows (a
// count as one "rows_affected" row, nothing as no columns and no rows).
// Inside a scope only read-only SELECT statements run, with the innermost
// ReadBudget attached to the transaction they read from, so the bytes one
// request materialises stay within its budget.
//
// The scope stack is per thread: pushes and pops nest strictly; popping an
// empty stack, or touching the stack while its thread tears it down, is an
// internal failure (ConnectionMisuse).
#pragma once

#include <span>
#include <string_view>

#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/error.hpp"
#include "sql/exec/plan_options.hpp"
#include "storage/txn/read_budget.hpp"

namespace viduvurar::connection {

// `options`: the run's plan options (plan_options.hpp), the defaults for
// SQL's own callers.
Result<QueryResult, sql::SqlError> query_bounded(Connection& c, std::string_view sql,
                                                 std::span<const sql::Value> parameters,
                                                 exec::PlanOptions options = {});

void push_read_budget_scope(storage::ReadBudgetRef budget);
void pop_read_budget_scope();
// Whether the calling thread is inside a read-budget scope.
bool read_budget_scope_active();

// A statement outcome as rows.
QueryResult outcome_rows(ExecutionResult r);

}  // namespace viduvurar::connection
