// Read limits: the memory store's two per-thread stacks of read budgets and
// the charges against them.
//
// A budget is a shared storage::ReadBudget (remaining bytes, decreased by
// compare-and-swap and never given back; a per-item limit). Per thread:
//
//   BudgetStack::RowDecoding  every atom row the store decodes or opens while
//                             working (total work of a request)
//   BudgetStack::Result       every item handed back to the caller (size of
//                             the answer)
//
// beside the SQL engine's own scope stack (connection::push_read_budget_scope).
// Only the innermost entry of a stack is charged; with a stack empty every
// charge passes without counting. The MCP dispatcher pushes, per request and
// in this order, budget R on the row-decoding stack and (the same record) on
// the SQL stack, and budget S on the result stack, and pops them when the
// request ends (`ReadBudgetScope` does one push and its pop).
//
// A charge that does not fit fails with ReadLimitExceeded (item, per-item
// limit, remaining) and takes nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "sql/json/document.hpp"
#include "storage/txn/read_budget.hpp"

namespace viduvurar::memory {

enum class BudgetStack : bool { RowDecoding = false, Result = true };

// The innermost budget of the calling thread's stack, or none.
storage::ReadBudgetRef current_read_budget(BudgetStack stack);
// Pushes onto, and pops from, the calling thread's stack; popping an empty
// stack is a broken invariant ("read-budget scope stack remains balanced").
void push_read_budget(BudgetStack stack, storage::ReadBudgetRef budget);
void pop_read_budget(BudgetStack stack);

// One push for the life of the object.
class ReadBudgetScope {
 public:
  ReadBudgetScope(BudgetStack stack, storage::ReadBudgetRef budget) : stack_(stack) {
    push_read_budget(stack, std::move(budget));
  }
  ReadBudgetScope(const ReadBudgetScope&) = delete;
  ReadBudgetScope& operator=(const ReadBudgetScope&) = delete;
  ~ReadBudgetScope() { pop_read_budget(stack_); }

 private:
  BudgetStack stack_;
};

// Charges one atom: kind length + text length + the payload's estimated
// size (estimated up to the smaller of remaining and the per-item limit).
Result<void, MemError> charge_atom(BudgetStack stack, std::uint64_t kind_length, std::uint64_t text_length,
                                   const sql::JsonValue& payload);
// Charges one item of a known size.
Result<void, MemError> charge_bytes(BudgetStack stack, std::uint64_t size);
// Charges one edge by the estimated size of its evidence (0 without).
Result<void, MemError> charge_edge(BudgetStack stack, const sql::JsonValue* evidence);

// The estimated serialised size of a JSON value: every value 16 plus its
// own bytes (null 4, booleans 5, a number's text, a string's bytes, an
// array's or object's entry count, each key's bytes), summed with
// saturation. The walk uses an explicit stack and stops at the first test
// that finds the total above `limit`, returning that running total.
std::uint64_t estimate_json_size(const sql::JsonValue& value, std::uint64_t limit);

}  // namespace viduvurar::memory
