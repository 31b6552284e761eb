/*
 * Runs a query under the calling thread's innermost read budget and turns its outcome into rows.
 * Budgets sit on a thread-local stack; query_bounded copies the top one and lets go of the stack
 * before anything runs. Without a budget the statement takes the general route. With one it is
 * parsed here, refused unless it is a read-only SELECT, and the budget goes to the open
 * transaction or, if there is none, to the implicit one.
 */
#include "sql/connection/bounded_query.hpp"

#include <utility>
#include <vector>

#include "sql/catalog/validation.hpp"
#include "sql/connection/dispatch.hpp"
#include "sql/connection/execute.hpp"
#include "sql/connection/statement_class.hpp"
#include "sql/connection/statement_guard.hpp"
#include "sql/eval/statement_context.hpp"

namespace viduvurar::connection {

namespace {

struct ScopeStack {
  std::vector<storage::ReadBudgetRef> budgets;
  bool in_use = false;
  bool destroyed = false;
  ~ScopeStack() {
    // Set before the clear, so that releasing a budget which calls back into the stack meets the
    // exception in scope_stack instead of a half-cleared vector.
    destroyed = true;
    budgets.clear();
  }
};

ScopeStack& scope_stack() {
  thread_local ScopeStack stack;
  if (stack.destroyed) throw ConnectionMisuse("read-budget scope stack used during thread exit");
  return stack;
}

// Holds the stack's in-use flag for one operation.
class StackUse {
 public:
  explicit StackUse(ScopeStack& s) : s_(s) {
    // A second use on the same thread throws instead of waiting. The destructor does not run for a
    // constructor that throws, so the first holder's flag stays set.
    if (s_.in_use) throw ConnectionMisuse("read-budget scope stack is already in use");
    s_.in_use = true;
  }
  ~StackUse() { s_.in_use = false; }
  StackUse(const StackUse&) = delete;
  StackUse& operator=(const StackUse&) = delete;

 private:
  ScopeStack& s_;
};

// Attaches a budget to a transaction for a scope and puts the old one back.
template <class Txn>
class BudgetSwap {
 public:
  BudgetSwap(Txn& txn, storage::ReadBudgetRef budget) : txn_(txn), saved_(txn.swap_budget(std::move(budget))) {}
  // Runs on every way out of the scope, errors included, so a budget never stays on the
  // transaction for later statements.
  ~BudgetSwap() { txn_.swap_budget(std::move(saved_)); }
  BudgetSwap(const BudgetSwap&) = delete;
  BudgetSwap& operator=(const BudgetSwap&) = delete;

 private:
  Txn& txn_;
  storage::ReadBudgetRef saved_;
};

bool is_read_only_select(const sql::Statement& s) {
  return s.is<sql::SelectQuery>() && !statement_is_mutating(s);
}

Result<QueryResult, sql::SqlError> bounded_result(Result<ExecutionResult, sql::SqlError> r) {
  if (!r.ok()) return Err{std::move(r).error()};
  if (auto* q = std::get_if<QueryResult>(&r->outcome)) return std::move(*q);
  return Err{sql::SqlError::unsupported("bounded SELECT did not return a query result")};
}

}  // namespace

// A count of 3 becomes one "rows_affected" column with a single row holding 3.
QueryResult outcome_rows(ExecutionResult r) {
  if (auto* q = std::get_if<QueryResult>(&r.outcome)) return std::move(*q);
  QueryResult out;
  if (const auto* n = r.affected()) {
    out.columns.emplace_back("rows_affected");
    out.rows.push_back({sql::Value::integer(static_cast<std::int64_t>(n->count))});
  }
  return out;
}

void push_read_budget_scope(storage::ReadBudgetRef budget) {
  ScopeStack& s = scope_stack();
  StackUse use(s);
  s.budgets.push_back(std::move(budget));
}

void pop_read_budget_scope() {
  ScopeStack& s = scope_stack();
  StackUse use(s);
  // Must come before pop_back, which is undefined on an empty vector.
  if (s.budgets.empty()) throw ConnectionMisuse("read-budget scope stack remains balanced");
  s.budgets.pop_back();
}

bool read_budget_scope_active() {
  ScopeStack& s = scope_stack();
  StackUse use(s);
  return !s.budgets.empty();
}

Result<QueryResult, sql::SqlError> query_bounded(Connection& c, std::string_view sql,
                                                 std::span<const sql::Value> parameters,
                                                 exec::PlanOptions options) {
  // The inner block limits how long the stack is held: a scope call made on this thread while the
  // query runs would otherwise throw. The copied reference keeps the budget usable after the
  // block.
  storage::ReadBudgetRef budget;
  {
    ScopeStack& s = scope_stack();
    StackUse use(s);
    if (!s.budgets.empty()) budget = s.budgets.back();
  }
  ExclusiveUse use(c);
  if (!budget) {
    ExecutionResult r = VIDU_TRY(execute_with_params(c, sql, parameters, options));
    return outcome_rows(std::move(r));
  }
  ParsedStatement parsed = VIDU_TRY(statement_cache_get(c.statement_cache, c.catalog, sql));
  // This route does not go through execute_with_params, so the parameter count is checked here.
  if (parameters.size() != parsed.param_count)
    return Err{sql::SqlError::parameter_count_mismatch(parsed.param_count, parameters.size())};
  const sql::Statement& statement = *parsed.statement;
  if (!is_read_only_select(statement))
    return Err{sql::SqlError::unsupported("bounded queries accept read-only SELECT statements only")};

  // Inside an open transaction the budget is attached to it for this
  // statement only; otherwise the implicit road attaches the run's budget to
  // the snapshot it begins.
  if (storage::WriteTxn* write = c.txn_slot.write()) {
    // The transaction already carries the budget, so the execution gets a null one. The swap is
    // undone only after the result has been built.
    BudgetSwap swap(*write, budget);
    StatementExecution x = statement_execution(parameters, nullptr, options);
    return bounded_result(execute_in_implicit_txn(c, statement, x));
  }
  if (storage::ReadTxn* read = c.txn_slot.read()) {
    BudgetSwap swap(*read, budget);
    StatementExecution x = statement_execution(parameters, nullptr, options);
    return bounded_result(execute_in_implicit_txn(c, statement, x));
  }
  // No transaction is open at this point, so the budget travels with the execution and can be
  // moved.
  StatementExecution x = statement_execution(parameters, std::move(budget), options);
  return bounded_result(execute_in_implicit_txn(c, statement, x));
}

}  // namespace viduvurar::connection
