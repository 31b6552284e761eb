// BranchGuard: the CASE conditions a place inside an expression is evaluated
// under. A searched CASE evaluates the result of WHEN i only when that WHEN
// holds and none before it did, its ELSE only when none held, and the WHEN i
// itself only when none before it held; so for a row on which one of those
// conditions comes out the other way, nothing at that place is evaluated.
//
// slot_branch_guards finds, for input slots (the correlated subqueries cut
// out of a block, correlated_filter.cpp), the conditions of the CASEs around
// the one place each slot is read, so that a reader ahead can skip the rows
// whose evaluation will not reach it.
//
// Invariants:
//   - a guard is a necessary condition only: may_reach is false only for a
//     row whose evaluation (by eval_case's rule, eval::when_holds) cannot
//     reach the place; true never promises that it does;
//   - a term's condition reads only the row's columns, literals and
//     parameters: no input slot, nested query, aggregate or window call, nor
//     a volatile function; a CASE condition of any other kind is left out of
//     the guard (which stays necessary), and a simple CASE (CASE x WHEN ...)
//     adds no term;
//   - a slot read at more than one place, or not found, gets no guard;
//   - may_reach evaluates the terms only; a term whose evaluation fails
//     excludes nothing. It is a hint for reading ahead: it never changes
//     what the block's own evaluation computes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "sql/eval/column_scope.hpp"
#include "sql/eval/row_context.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

class BranchGuard {
 public:
  struct Term {
    sql::Expr condition;  // bound to the scope's positions
    bool holds = true;    // the place needs the condition to hold; else not to
  };

  explicit BranchGuard(std::vector<Term> terms) : terms_(std::move(terms)) {}

  // Whether the row `rc` names may reach the guarded place.
  bool may_reach(const eval::RowContext& rc) const;
  std::span<const Term> terms() const noexcept { return terms_; }

 private:
  std::vector<Term> terms_;
};

// The guards of input slots base .. base + count - 1 over the expressions
// of one block (every place the block reads its slots: WHERE, the select
// list, ORDER BY, ...), one per slot; none for a slot with no CASE term
// around its one place.
std::vector<std::optional<BranchGuard>> slot_branch_guards(std::span<const sql::Expr* const> exprs,
                                                           std::size_t base, std::size_t count,
                                                           const eval::ColumnScope& scope);

}  // namespace viduvurar::exec
