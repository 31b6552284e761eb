// A folded copy of an expression whose subqueries (outside other
// subqueries) are all scalar ones, kept for many runs that give those
// subqueries new answers.
//
// Made once from the expression as rewrite_expression copies it with every
// block declined: the copy has the structure rewrite_expression gives, each
// scalar subquery node standing where its answer goes (an answer site), and
// the order in which rewrite_expression offers the blocks is recorded. A run
// offers the blocks in that order and places each answer (scalar_answer, or
// held_block_error for a failed run) at its site, so the copy then equals
// what rewrite_expression gives for those answers without the rest of the
// tree being copied again. A run that stops at an error leaves sites of the
// run before; the next run places every site anew.
//
// None for an expression holding another kind of subquery (EXISTS, IN, a
// quantified comparison: their answers reshape the tree). The sites are
// nodes of the copy, which is held on the heap, so a move keeps them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

class ScalarAnswerSites {
 public:
  // `blocks`: the subquery blocks of `e` outside other subqueries, in walk
  // order (walk_expr without entering queries).
  static std::optional<ScalarAnswerSites> make(const sql::Expr& e, std::span<const sql::SelectStmt* const> blocks);

  // Positions in `blocks` in the order a run offers them.
  std::span<const std::size_t> order() const noexcept { return order_; }
  // The answer of block `block` (a position in `blocks`).
  void place(std::size_t block, sql::Expr answer) { *sites_[block] = std::move(answer); }
  // Appends copies of the answers in place to `out`, by position in `blocks`.
  void append_answers(std::vector<sql::Expr>& out) const;
  // Places answers taken by append_answers (the same blocks) again.
  void place_all(std::span<const sql::Expr> answers);
  const sql::Expr& expression() const noexcept { return *copy_; }

 private:
  std::unique_ptr<sql::Expr> copy_;
  std::vector<sql::Expr*> sites_;  // by position in `blocks`
  std::vector<std::size_t> order_;
};

}  // namespace viduvurar::exec
