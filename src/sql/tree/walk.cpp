/*
 * Two layers share the work. The walk functions for queries and statements hand over the
 * expressions that stand in clauses, going through CTEs, set operations and derived tables by
 * themselves, but don't look inside those expressions. walk_expr descends into a single expression
 * and, when asked, into its nested queries by way of walk_select_exprs. A caller that needs all
 * nodes combines both layers. The visiting order is fixed, and a search that keeps its first hit
 * depends on it.
 */
#include "sql/tree/walk.hpp"

#include "sql/tree/expr_children.hpp"

namespace viduvurar::sql {

namespace {

void walk_select_items(const std::vector<SelectItem>& items, const ExprVisitor& visit) {
  for (const SelectItem& s : items)
    if (s.expr) visit(**s.expr);
}

template <class T>
void opt(const std::optional<T>& x, const ExprVisitor& visit) {
  // The first star opens the optional, the second the Box inside it.
  if (x) visit(**x);
}

}  // namespace

void walk_select_exprs(const SelectStmt& s, const ExprVisitor& visit) {
  // The FROM source comes before the select list, and GROUP BY and HAVING come after LIMIT and
  // OFFSET, so the order isn't that of the written query. Moving a line changes which match a
  // first-hit search reports.
  if (s.from_subquery) walk_query_exprs(*(*s.from_subquery)->query, visit);
  if (s.from_args)
    for (const Expr& a : *s.from_args) visit(a);
  if (s.from_json_table) visit(*(*s.from_json_table)->source);
  walk_select_items(s.columns, visit);
  for (const JoinClause& j : s.joins) {
    if (j.subquery) walk_query_exprs(*(*j.subquery)->query, visit);
    if (j.table.args)
      for (const Expr& a : *j.table.args) visit(a);
    opt(j.on_clause, visit);
  }
  opt(s.where_clause, visit);
  for (const OrderByItem& o : s.order_by) visit(*o.expr);
  opt(s.limit, visit);
  opt(s.offset, visit);
  for (const Expr& g : s.group_by) visit(g);
  opt(s.having, visit);
}

void walk_insert_exprs(const InsertStmt& i, const ExprVisitor& visit) {
  // RETURNING goes first: for INSERT ... VALUES (RANDOM()) RETURNING NOW(), a search for the first
  // volatile call reports NOW.
  if (i.returning) walk_select_items(*i.returning, visit);
  if (const auto* q = i.source.query()) {
    walk_query_exprs(*q, visit);
  } else {
    for (const auto& row : *i.source.values())
      for (const Expr& e : row) visit(e);
  }
  if (i.on_conflict && !i.on_conflict->action.do_nothing) {
    for (const Assignment& a : i.on_conflict->action.assignments) visit(a.value);
    opt(i.on_conflict->action.where_clause, visit);
  }
}

void walk_update_exprs(const UpdateStmt& u, const ExprVisitor& visit) {
  if (u.returning) walk_select_items(*u.returning, visit);
  for (const Assignment& a : u.assignments) visit(a.value);
  opt(u.where_clause, visit);
}

void walk_delete_exprs(const DeleteStmt& d, const ExprVisitor& visit) {
  if (d.returning) walk_select_items(*d.returning, visit);
  opt(d.where_clause, visit);
}

void walk_statement_exprs(const Statement& s, const ExprVisitor& visit) {
  const Statement* cur = &s;
  while (const auto* e = cur->as<stmt::Explain>()) cur = e->inner.get();
  if (const auto* q = cur->as<SelectQuery>()) {
    walk_query_exprs(*q, visit);
  } else if (const auto* i = cur->as<InsertStmt>()) {
    walk_insert_exprs(*i, visit);
  } else if (const auto* u = cur->as<UpdateStmt>()) {
    walk_update_exprs(*u, visit);
  } else if (const auto* d = cur->as<DeleteStmt>()) {
    walk_delete_exprs(*d, visit);
  }
}

void walk_body_exprs(const SelectBody& b, const ExprVisitor& visit) {
  if (const auto* s = b.as<SelectStmt>()) {
    walk_select_exprs(*s, visit);
  } else if (const auto* c = b.as<CompoundSelect>()) {
    // The left side is finished before the right one starts, and the clauses of the compound
    // itself follow both.
    walk_body_exprs(*c->left, visit);
    walk_body_exprs(*c->right, visit);
    for (const OrderByItem& o : c->order_by) visit(*o.expr);
    opt(c->limit, visit);
    opt(c->offset, visit);
  } else if (const auto* i = b.as<InsertStmt>()) {
    walk_insert_exprs(*i, visit);
  } else if (const auto* u = b.as<UpdateStmt>()) {
    walk_update_exprs(*u, visit);
  } else if (const auto* d = b.as<DeleteStmt>()) {
    walk_delete_exprs(*d, visit);
  }
}

void walk_query_exprs(const SelectQuery& q, const ExprVisitor& visit) {
  // CTE bodies come before the main body, in their listed order.
  for (const CteDefinition& c : q.ctes) walk_body_exprs(c.body, visit);
  walk_body_exprs(q.body, visit);
}

void walk_expr(const Expr& e, const ExprVisitor& visit, bool enter_queries) {
  // Parents come before children: for a + NOW() the visitor gets the addition, then a, then the
  // call.
  visit(e);
  for_each_expr_child(e, kEveryExprChild, [&](const Expr& x) { walk_expr(x, visit, enter_queries); });
  if (enter_queries)
    for_each_nested_query(e, [&](const SelectStmt& s) {
      // walk_select_exprs yields just the clause expressions of the subquery, so walk_expr is
      // applied to each again. Passing enter_queries on lets this continue through subqueries at
      // any depth. For x IN (SELECT y FROM t) the order is the IN node, x, then y.
      walk_select_exprs(s, [&](const Expr& x) { walk_expr(x, visit, enter_queries); });
    });
}

}  // namespace viduvurar::sql
