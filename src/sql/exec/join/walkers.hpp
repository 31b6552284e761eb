// Yes/no questions about expressions and the queries nested in them, asked
// by the correlated paths and the joins with subqueries, and one small
// expression utility.
//
// Both walkers share the engine's one traversal (sql/tree/walk.hpp: every
// operand, every nested query's expression slots) and differ only in the
// test applied at the nodes:
//   - the volatile walker sets its flag at a function call whose name (ASCII
//     upper case) is_volatile_call says is volatile;
//   - walk_expr_flag sets its flag at a CASE or COALESCE node whose subtree
//     holds a subquery (such subqueries must stay unrewritten, so that they
//     run only when their branch is reached).
// A flag starts false and is only ever set; the walk never changes the tree.
#pragma once

#include <optional>
#include <vector>

#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

void expr_has_volatile_call(const sql::Expr& e, bool& flag);
void select_has_volatile_call(const sql::SelectStmt& s, bool& flag);
void body_has_volatile_call(const sql::SelectBody& b, bool& flag);
void statement_has_volatile_call(const sql::Statement& s, bool& flag);

void walk_expr_flag(const sql::Expr& e, bool& flag);
void walk_select_flag(const sql::SelectStmt& s, bool& flag);
void walk_body_flag(const sql::SelectBody& b, bool& flag);
void walk_statement_flag(const sql::Statement& s, bool& flag);

// One expression from a list of conjuncts, left-deep: ((e1 AND e2) AND e3);
// none for an empty list. The list is consumed.
std::optional<sql::Expr> and_fold(std::vector<sql::Expr> conjuncts);

}  // namespace viduvurar::exec
