// A request's read budgets as a tool call sets them: a 5 MiB per-item limit
// on the SQL reads and on the rows the store decodes (160 MiB in all), and
// 5 MiB on what it hands back. Pushed for the life of the object.
#pragma once

#include <memory>

#include "memory/read_limits.hpp"
#include "sql/connection/bounded_query.hpp"
#include "storage/txn/read_budget.hpp"

namespace viduvurar::memory::testing {

struct RequestBudgets {
  storage::ReadBudgetRef working = std::make_shared<storage::ReadBudget>(160ull << 20, 5ull << 20);
  storage::ReadBudgetRef result = std::make_shared<storage::ReadBudget>(5ull << 20, 5ull << 20);
  ReadBudgetScope decoding{BudgetStack::RowDecoding, working};
  ReadBudgetScope answer{BudgetStack::Result, result};
  RequestBudgets() { connection::push_read_budget_scope(working); }
  RequestBudgets(const RequestBudgets&) = delete;
  RequestBudgets& operator=(const RequestBudgets&) = delete;
  ~RequestBudgets() { connection::pop_read_budget_scope(); }
};

}  // namespace viduvurar::memory::testing
