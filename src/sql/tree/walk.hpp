// The walk over every expression slot of a query, a data-modifying statement
// or one expression tree. Visitors see each expression before its operands
// (pre-order); nested queries are entered unless the caller asks otherwise.
#pragma once

#include <functional>

#include "sql/tree/tree.hpp"

namespace viduvurar::sql {

// Visits every expression slot of a query or data-modifying statement.
using ExprVisitor = std::function<void(const Expr&)>;
void walk_query_exprs(const SelectQuery& q, const ExprVisitor& visit);
void walk_body_exprs(const SelectBody& b, const ExprVisitor& visit);
void walk_select_exprs(const SelectStmt& s, const ExprVisitor& visit);
void walk_insert_exprs(const InsertStmt& i, const ExprVisitor& visit);
void walk_update_exprs(const UpdateStmt& u, const ExprVisitor& visit);
void walk_delete_exprs(const DeleteStmt& d, const ExprVisitor& visit);
// A statement's expression slots: EXPLAIN walked through to its statement,
// then SELECT (WITH bodies, then the body), INSERT, UPDATE or DELETE; every
// other statement has none.
void walk_statement_exprs(const Statement& s, const ExprVisitor& visit);
// Pre-order traversal of one expression; nested queries through
// walk_query_exprs, or not entered at all when `enter_queries` is false.
void walk_expr(const Expr& e, const ExprVisitor& visit, bool enter_queries = true);

}  // namespace viduvurar::sql
